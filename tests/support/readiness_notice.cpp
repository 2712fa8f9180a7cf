/*
 * Binds a datagram socket for one start, then waits on it and on the child's end with a single
 * poll. The constructor leaves fd_ invalid on failure; await() then answers BROKEN and the
 * destructor removes nothing.
 */
#include "support/readiness_notice.h"

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/monotonic_clock.h"

namespace ipcpoke::support {
namespace {

bool isAbstract(const std::string& name) { return !name.empty() && name[0] == '@'; }

// Whether one notice, newline-separated assignments, holds READY=1 as a whole line.
bool saysReady(const char* notice, size_t size) {
  // The added newlines let the first and last lines match like the rest, while READY=10 and
  // NOTREADY=1 still do not.
  const std::string lines = "\n" + std::string(notice, size) + "\n";
  return lines.find("\nREADY=1\n") != std::string::npos;
}

}  // namespace

ReadinessNotice::ReadinessNotice(std::string name) : name_(std::move(name)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name_.empty() || name_.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, name_.data(), name_.size());
  const bool abstract = isAbstract(name_);
  if (abstract) address.sun_path[0] = '\0';
  // A path counts its terminator; an abstract name is exactly its bytes, the leading zero
  // included. "/ab" adds 4 to the offset, "@ab" adds 3.
  const socklen_t length =
      socklen_t(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
    fd_ = std::move(fd);
  }
}

ReadinessNotice::~ReadinessNotice() {
  // After a failed bind the file may belong to another socket, so it is unlinked only when this
  // one was bound.
  if (fd_.valid() && !isAbstract(name_)) unlink(name_.c_str());
}

Readiness ReadinessNotice::await(int childEnd, int64_t timeoutMs) const {
  if (!fd_.valid()) return Readiness::BROKEN;
  const int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    // Recomputed each round, so interruptions and other notices cannot extend the wait.
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) return Readiness::TIMED_OUT;
    pollfd watched[2] = {{fd_.get(), POLLIN, 0}, {childEnd, POLLIN, 0}};
    const int ready = poll(watched, childEnd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Readiness::BROKEN;
    }
    if (watched[0].revents & (POLLERR | POLLNVAL)) return Readiness::BROKEN;
    // The notice first: a child that said it is ready and then ended still was ready.
    if (watched[0].revents & POLLIN) {
      char notice[4096];
      const ssize_t got = recv(fd_.get(), notice, sizeof(notice), MSG_DONTWAIT);
      if (got > 0 && saysReady(notice, size_t(got))) return Readiness::READY;
      // Polls again before looking at the child's end, so a READY=1 queued behind this notice
      // still wins.
      continue;
    }
    if (watched[1].revents != 0) return Readiness::ENDED;
  }
}

}  // namespace ipcpoke::support
