// Descriptor ownership: the owner that closes a descriptor, and the two rules every descriptor the
// platform holds follows (off the standard streams; blocking or not as its user needs).
//
// Thread-safety: a UniqueFd is a value with one owner; the functions are stateless.
#ifndef IPCPOKE_WIRE_UNIQUE_FD_H_
#define IPCPOKE_WIRE_UNIQUE_FD_H_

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

// Sets or clears O_NONBLOCK.
status_t setNonBlocking(int fd, bool nonBlocking);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_UNIQUE_FD_H_
