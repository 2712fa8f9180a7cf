// lookup-load: the manager's lookup rate as separate client processes feel it.
//
// lookup-load [--wait=poll|recv] SOCKET NAME CLIENTS SECONDS forks CLIENTS processes. Each opens
// its own manager connection on SOCKET and, once all are connected, sends LOOKUP of NAME, sleeps
// in the kernel until the answer is there, closes the service connection it got, and asks again,
// for SECONDS. No client has more than one request outstanding and none spins while it waits, so
// the rate is what the manager sustains for that many ordinary waiting clients, wake-ups included.
//
// --wait=poll (the default) sleeps in poll for POLLIN and then reads, as the client library does
// once its brief watch is over; --wait=recv sleeps in a blocking recvmsg instead. The two differ
// in the kernel: a reader asleep in recvmsg is also woken, for nothing, when the manager reads its
// request and so frees room in its send buffer, where a poll for POLLIN is not.
//
// Prints one line: "found=F not_found=U refused=R seconds=S found_rate=FR answered_rate=AR": F
// answers with status 0 and a descriptor, U answers NAME_NOT_FOUND, R every other answer (a
// refusal such as LIMIT_REACHED); FR is F a second and AR every answer a second. Exits 1 when a
// client could not connect or lost its connection; a figure is never judged.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/string16.h"
#include "wire/frame.h"
#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"
#include "transport/socket_wait.h"

namespace ipcpoke::bench {
namespace {

struct ClientCounts {
  uint64_t found = 0;
  uint64_t notFound = 0;
  uint64_t refused = 0;
  int32_t lost = 0;
};

int connectTo(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof(address.sun_path)) return -1;
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= size_t(written);
  }
  return true;
}

// One LOOKUP and its answer. Answers false when the connection is lost.
bool lookUp(int fd, const std::vector<uint8_t>& request, bool pollFirst, ClientCounts* counts) {
  if (!writeAll(fd, request.data(), request.size())) return false;
  if (pollFirst && waitFor(fd, POLLIN, -1) != OK) return false;
  // The header, then the host a found name's answer carries.
  uint8_t reply[FRAME_HEADER_SIZE + LOOKUP_HOST_SIZE];
  size_t got = 0;
  size_t wanted = FRAME_HEADER_SIZE;
  bool gotFd = false;
  while (got < wanted) {
    std::vector<UniqueFd> fds;
    bool truncated = false;
    ssize_t n = recvWithFds(fd, reply + got, wanted - got, &fds, 1, &truncated);
    if (n == -EINTR) continue;
    if (n <= 0) return false;
    gotFd = gotFd || !fds.empty();
    got += size_t(n);
    if (got == FRAME_HEADER_SIZE && reply[5] == FRAME_LOOKUP_REPLY && reply[8] == 0 &&
        reply[9] == 0 && reply[10] == 0 && reply[11] == 0) {
      wanted += LOOKUP_HOST_SIZE;
    }
    // `fds` closes the service connection here, as a client that looked up and left would.
  }
  FrameHeader header;
  if (decodeFrameHeader(reply, &header) != OK || header.kind != FRAME_LOOKUP_REPLY) return false;
  if (header.arg == 0 && gotFd) {
    ++counts->found;
  } else if (static_cast<status_t>(header.arg) == NAME_NOT_FOUND) {
    ++counts->notFound;
  } else {
    ++counts->refused;
  }
  return true;
}

double nowSeconds() { return double(monotonicMs()) / 1000.0; }

// A client process: connect, report ready, wait for the start, look up until the deadline, write
// its counts to `resultFd`.
[[noreturn]] void runClient(const char* socketPath, const std::vector<uint8_t>& request,
                            bool pollFirst, double seconds, int readyFd, int startFd,
                            int resultFd) {
  ClientCounts counts;
  int fd = connectTo(socketPath);
  char ready = fd >= 0 ? 'y' : 'n';
  if (write(readyFd, &ready, 1) != 1 || fd < 0) _exit(1);
  char go = 0;
  if (read(startFd, &go, 1) != 1) _exit(1);
  double deadline = nowSeconds() + seconds;
  // The clock is read every 64 lookups, so the loop is lookups, not clock reads.
  while (counts.lost == 0 && nowSeconds() < deadline) {
    for (int i = 0; i < 64; ++i) {
      if (!lookUp(fd, request, pollFirst, &counts)) {
        counts.lost = 1;
        break;
      }
    }
  }
  if (write(resultFd, &counts, sizeof(counts)) != ssize_t(sizeof(counts))) _exit(1);
  _exit(0);
}

int run(int argc, char** argv) {
  bool pollFirst = true;
  if (argc > 1 && strncmp(argv[1], "--wait=", 7) == 0) {
    if (strcmp(argv[1], "--wait=poll") != 0 && strcmp(argv[1], "--wait=recv") != 0) argc = 0;
    pollFirst = strcmp(argv[1], "--wait=poll") == 0;
    --argc;
    ++argv;
  }
  if (argc != 5) {
    fprintf(stderr, "usage: lookup-load [--wait=poll|recv] SOCKET NAME CLIENTS SECONDS\n");
    return 2;
  }
  const char* socketPath = argv[1];
  int clients = atoi(argv[3]);
  double seconds = atof(argv[4]);
  if (clients <= 0 || clients > 1024 || !(seconds > 0)) {
    fprintf(stderr, "lookup-load: CLIENTS must be 1 to 1024 and SECONDS above 0\n");
    return 2;
  }
  Parcel payload;
  payload.writeString16(String16(argv[2]));
  std::vector<uint8_t> request;
  appendFrame(&request, FRAME_LOOKUP, 0, 0, payload.data(), payload.dataSize());

  int ready[2], start[2], result[2];
  if (pipe(ready) != 0 || pipe(start) != 0 || pipe(result) != 0) return 1;
  std::vector<pid_t> children;
  for (int i = 0; i < clients; ++i) {
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) runClient(socketPath, request, pollFirst, seconds, ready[1], start[0], result[1]);
    children.push_back(child);
  }
  ::close(ready[1]);
  ::close(start[0]);
  ::close(result[1]);
  bool allReady = true;
  for (int i = 0; i < clients; ++i) {
    char answer = 0;
    if (read(ready[0], &answer, 1) != 1 || answer != 'y') allReady = false;
  }
  double began = nowSeconds();
  if (allReady) {
    std::string go(size_t(clients), 'g');
    if (write(start[1], go.data(), go.size()) != ssize_t(go.size())) allReady = false;
  }
  ::close(start[1]);
  ClientCounts total;
  for (int i = 0; allReady && i < clients; ++i) {
    ClientCounts counts;
    if (read(result[0], &counts, sizeof(counts)) != ssize_t(sizeof(counts))) {
      allReady = false;
      break;
    }
    total.found += counts.found;
    total.notFound += counts.notFound;
    total.refused += counts.refused;
    total.lost += counts.lost;
  }
  double elapsed = nowSeconds() - began;
  for (pid_t child : children) {
    if (!allReady) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  if (!allReady || total.lost != 0) {
    fprintf(stderr, "lookup-load: %s\n",
            allReady ? "a client lost its manager connection" : "a client could not connect");
    return 1;
  }
  uint64_t answered = total.found + total.notFound + total.refused;
  printf("found=%llu not_found=%llu refused=%llu seconds=%.3f found_rate=%.0f answered_rate=%.0f\n",
         static_cast<unsigned long long>(total.found),
         static_cast<unsigned long long>(total.notFound),
         static_cast<unsigned long long>(total.refused), elapsed, double(total.found) / elapsed,
         double(answered) / elapsed);
  return 0;
}

}  // namespace
}  // namespace ipcpoke::bench

int main(int argc, char** argv) { return ipcpoke::bench::run(argc, argv); }
