/* The floor's server: the least a Unix-socket peer can do to answer a round trip.
 *
 * floor-echo-server PATH binds a stream socket at PATH and serves one client at a time, echoing
 * every byte back until the client closes. No framing, no events, no allocation: whatever this
 * costs per round trip is the machine's cost, the line every ipcpoke job is measured against.
 * It runs until killed; the caller removes PATH. */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += written;
    length -= (size_t)written;
  }
  return 0;
}

static void serveClient(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || writeAll(fd, buffer, (size_t)got) != 0) return;
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor-echo-server SOCKET_PATH\n");
    return 2;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof(address.sun_path)) {
    fprintf(stderr, "floor-echo-server: socket path too long\n");
    return 2;
  }
  strcpy(address.sun_path, argv[1]);
  /* A client that gives up mid-echo must not take the server down with it. */
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 ||
      listen(listener, 128) != 0) {
    fprintf(stderr, "floor-echo-server: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  for (;;) {
    int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fprintf(stderr, "floor-echo-server: accept: %s\n", strerror(errno));
      return 1;
    }
    serveClient(client);
    close(client);
  }
}
