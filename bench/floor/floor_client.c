/* The floor: a process that execs, connects to a Unix socket and makes one 64-byte round trip.
 *
 * floor-client PATH connects to a floor-echo-server at PATH, sends 64 bytes, reads them back and
 * exits 0 when they match. Built statically, it is the fastest a one-shot client of a local
 * socket can be on this machine, so every ipcpoke job is stated as a multiple of it. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { MESSAGE_SIZE = 64 };

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor-client SOCKET_PATH\n");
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
  if (write(fd, request, sizeof(request)) != (ssize_t)sizeof(request)) return 1;
  size_t got = 0;
  while (got < sizeof(reply)) {
    ssize_t n = read(fd, reply + got, sizeof(reply) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    got += (size_t)n;
  }
  close(fd);
  return memcmp(request, reply, sizeof(reply)) == 0 ? 0 : 1;
}
