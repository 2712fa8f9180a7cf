// Socket I/O with descriptor passing, shared by every peer.
//
// Thin, checked wrappers over sendmsg/recvmsg on Unix stream sockets. They never raise SIGPIPE
// (MSG_NOSIGNAL), retry on EINTR, and receive descriptors close-on-exec. A received descriptor
// beyond what the caller has room for is closed at once, so a peer cannot leak descriptors into
// this process.
//
// Thread-safety: stateless; safe on distinct sockets from any thread.
#ifndef IPCPOKE_WIRE_SOCKET_IO_H_
#define IPCPOKE_WIRE_SOCKET_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/status.h"

namespace ipcpoke {

// Owns one descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Answers `fd` itself when it is above 2, otherwise a close-on-exec duplicate of it numbered 3 or
// more, closing the original (-1, with errno set, when no duplicate can be made). Every descriptor
// the platform creates or receives passes through here: a process started with standard output
// closed would otherwise get its next socket as descriptor 1, and every write meant for the
// stream would go into the connection. The standard slot is left closed, as it was found.
int moveAboveStandardStreams(int fd);

// Sends up to `length` bytes; when passFd >= 0 it rides on the first byte. Answers the bytes sent
// (possibly fewer on a non-blocking socket), or -errno; -EAGAIN when nothing could be sent now.
ssize_t sendWithFd(int socket, const void* bytes, size_t length, int passFd);

// Receives up to `length` bytes and appends every descriptor that came with them to `fds`, keeping
// at most `maxFds` in the list and closing the rest. Answers the bytes received (0 at end of
// stream) or -errno. `truncated` is set when the kernel dropped ancillary data (MSG_CTRUNC).
// `flags` are added to recvmsg's (MSG_DONTWAIT for one read that never blocks).
ssize_t recvWithFds(int socket, void* bytes, size_t length, std::vector<UniqueFd>* fds,
                    size_t maxFds, bool* truncated, int flags = 0);

// Waits until `socket` is readable (events = POLLIN) or writable (POLLOUT) for at most timeoutMs
// (-1 for ever). OK, TIMED_OUT, or DEAD_OBJECT when the peer hung up with nothing left to read.
status_t waitFor(int socket, short events, int timeoutMs);

// Milliseconds on the monotonic clock, for deadlines.
int64_t monotonicMs();

// Sets or clears O_NONBLOCK.
status_t setNonBlocking(int fd, bool nonBlocking);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_SOCKET_IO_H_
