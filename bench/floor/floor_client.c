/* The floor: a process that execs, connects to a Unix socket and makes one 64-byte round trip.
 *
 * floor-client PATH connects to a floor-echo-server at PATH, sends 64 bytes, reads them back and
 * exits 0 when they match. Built statically, it is the fastest a one-shot client of a local
 * socket can be on this machine, so every ipcpoke job is stated as a multiple of it.
 *
 * floor-client PATH COUNT makes COUNT round trips on the one connection instead and prints the
 * mean microseconds of one: the raw cross-process round trip that a listing's cost per service
 * is set beside. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { MESSAGE_SIZE = 64 };

static int roundTrip(int fd, const char* request, char* reply) {
  if (write(fd, request, MESSAGE_SIZE) != (ssize_t)MESSAGE_SIZE) return 1;
  size_t got = 0;
  while (got < MESSAGE_SIZE) {
    ssize_t n = read(fd, reply + got, MESSAGE_SIZE - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    got += (size_t)n;
  }
  return memcmp(request, reply, MESSAGE_SIZE) == 0 ? 0 : 1;
}

static double nowUs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: floor-client SOCKET_PATH [COUNT]\n");
    return 2;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof(address.sun_path)) return 2;
  strcpy(address.sun_path, argv[1]);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0) {
    fprintf(stderr, "floor-client: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  char request[MESSAGE_SIZE];
  char reply[MESSAGE_SIZE];
  for (int i = 0; i < MESSAGE_SIZE; ++i) request[i] = (char)('A' + i % 26);
  if (argc == 2) {
    int failed = roundTrip(fd, request, reply);
    close(fd);
    return failed;
  }
  long count = atol(argv[2]);
  if (count <= 0) return 2;
  double start = nowUs();
  for (long i = 0; i < count; ++i) {
    if (roundTrip(fd, request, reply) != 0) return 1;
  }
  printf("%.3f\n", (nowUs() - start) / (double)count);
  close(fd);
  return 0;
}
