/*
 * Plays a manager over a Unix stream socket on one background thread: the constructor binds,
 * listens and starts the thread, which accepts a connection, decodes its requests and sends back
 * what the script returns. Connections are served one after another, so a second client waits in
 * the listen backlog until the first one ends. A stop pipe wakes the thread from either of its
 * waits.
 */
#include "support/fake_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ipcpoke/parcel.h"
#include "ipcpoke/string16.h"
#include "wire/frame.h"

namespace ipcpoke::support {
namespace {

// Waits until `fd` is readable or the stop pipe is; false once stopping.
bool awaitReadable(int fd, int stop) {
  // The stop byte is never read out of the pipe, so once written it ends the wait in
  // serveConnection() and then the one in serve(). Stopping wins when both descriptors are ready.
  pollfd entries[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int ready = poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    return (entries[1].revents & POLLIN) == 0;
  }
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a departed peer fail here instead of raising a SIGPIPE that
    // could kill the test process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeManager::FakeManager(const std::string& socketPath, FakeScript script)
    : socketPath_(socketPath), script_(std::move(script)) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  stopRead_ = UniqueFd(pipeEnds[0]);
  stopWrite_ = UniqueFd(pipeEnds[1]);
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) return;
  socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() ||
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.get(), 8) != 0) {
    return;
  }
  // Set only after bind and listen succeed, so after an earlier return listening() is false and
  // the destructor unlinks nothing. The thread starts last because it uses the listener and the
  // pipe.
  listener_ = std::move(listener);
  thread_ = std::thread([this] { serve(); });
}

FakeManager::~FakeManager() {
  if (thread_.joinable()) {
    char byte = 0;
    (void)!write(stopWrite_.get(), &byte, 1);
    thread_.join();
  }
  if (listener_.valid()) unlink(socketPath_.c_str());
}

void FakeManager::serve() {
  while (awaitReadable(listener_.get(), stopRead_.get())) {
    UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.valid()) serveConnection(std::move(connection));
  }
}

void FakeManager::serveConnection(UniqueFd connection) {
  FrameDecoder decoder(FrameRole::MANAGER);
  for (;;) {
    Frame frame;
    // Frames already buffered are answered before the socket is waited on again; otherwise
    // pipelined requests that arrived in one read could hang.
    status_t status = decoder.nextFrame(&frame);
    if (status == PROTOCOL_ERROR) return;
    if (status == OK) {
      FakeRequest request;
      request.kind = frame.header.kind;
      // STATUS and MONITOR carry no payload, so no name either.
      if (!frame.payload.empty()) {
        Parcel payload;
        String16 name;
        if (payload.setData(frame.payload.data(), frame.payload.size()) != OK ||
            payload.readString16(&name, &request.isNull) != OK) {
          return;
        }
        request.name = std::u16string(name.view());
      }
      std::optional<std::vector<uint8_t>> answer = script_(request);
      // An empty optional closes the connection, while an empty vector sends nothing and keeps it
      // open for the next request.
      if (!answer || !sendAll(connection.get(), *answer)) return;
      continue;
    }
    if (!awaitReadable(connection.get(), stopRead_.get())) return;
    size_t capacity = 0;
    uint8_t* space = decoder.writableSpace(&capacity);
    if (space == nullptr || capacity == 0) return;
    ssize_t n = recv(connection.get(), space, capacity, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    decoder.commit(static_cast<size_t>(n));
  }
}

}  // namespace ipcpoke::support
