// ReadinessNotice: the socket a starting daemon tells it is ready on (its NOTIFY_SOCKET), and the
// one wait for that notice, so a test or benchmark never polls a socket until it answers.
//
// A notice socket is made for one start, so a notice cannot come from an earlier process or from
// anyone else's. await() watches the notice and the child's end together: a child that ends
// before it is ready fails at once instead of at the time-out. A notice is one datagram of
// newline-separated assignments; the one that counts is READY=1.
//
// Ownership: owns the socket, and removes its file (for a path name) when it goes.
// Thread-safety: none; the thread that starts the child waits for it.
#ifndef IPCPOKE_TESTS_SUPPORT_READINESS_NOTICE_H_
#define IPCPOKE_TESTS_SUPPORT_READINESS_NOTICE_H_

#include <cstdint>
#include <string>

#include "wire/unique_fd.h"

namespace ipcpoke::support {

enum class Readiness {
  READY,      // the notice said READY=1
  ENDED,      // the child ended first; it is not reaped
  TIMED_OUT,  // neither within the time given
  BROKEN,     // the socket could not be waited on
};

class ReadinessNotice {
 public:
  // Binds a datagram socket at `name`: a path, or an abstract "@name". valid() tells whether it
  // could be bound.
  explicit ReadinessNotice(std::string name);
  ~ReadinessNotice();
  ReadinessNotice(const ReadinessNotice&) = delete;
  ReadinessNotice& operator=(const ReadinessNotice&) = delete;

  bool valid() const { return fd_.valid(); }
  const std::string& name() const { return name_; }
  // The environment entry that points a child at this socket.
  std::string assignment() const { return "NOTIFY_SOCKET=" + name_; }

  // Waits up to `timeoutMs` for READY=1, and meanwhile on `childEnd`, a descriptor that polls
  // readable once the child has ended (its pidfd); -1 leaves only the time-out to notice an end.
  // Notices without READY=1 are read and passed over.
  Readiness await(int childEnd, int64_t timeoutMs) const;

 private:
  std::string name_;
  UniqueFd fd_;
};

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_READINESS_NOTICE_H_
