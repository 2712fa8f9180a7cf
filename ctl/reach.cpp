// Reaching the manager, and saying why not, in one place for every command.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ctl.h"

namespace ipcpoke::ctl {

std::string reachText(ManagerReach reach, int timeoutMs) {
  switch (reach) {
    case ManagerReach::REACHED:
      return "reached";
    case ManagerReach::BAD_PATH:
      return "not a usable socket path (empty or too long)";
    case ManagerReach::NO_SUCH_FILE:
      return "no such file or directory";
    case ManagerReach::NOT_A_SOCKET:
      return "not a socket";
    case ManagerReach::REFUSED:
      return "connection refused (no manager listens on it)";
    case ManagerReach::PERMISSION_DENIED:
      return "permission denied";
    case ManagerReach::NO_ANSWER:
      // This case joins the return below, the one text that uses timeoutMs.
      break;
  }
  return "no answer within " + std::to_string(timeoutMs) + " ms";
}

std::string unansweredText(status_t status, int timeoutMs) {
  if (status == TIMED_OUT) return reachText(ManagerReach::NO_ANSWER, timeoutMs);
  if (status == DEAD_OBJECT) return "the manager refused the connection (closed it unanswered)";
  return "the manager did not answer (" + std::string(statusName(status)) + ")";
}

bool connectOrReport(ManagerSession* session, const std::string& path, int timeoutMs) {
  ManagerReach reach = session->connect(path.c_str(), timeoutMs);
  if (reach == ManagerReach::REACHED) return true;
  reportError("cannot reach the manager at " + path + ": " + reachText(reach, timeoutMs));
  return false;
}

void reportError(const std::string& message) {
  // Stdout is buffered, so what was printed earlier is pushed out first; otherwise the error could
  // appear ahead of it when both streams go to one place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
}

bool writeOut(const std::string& text) {
  // A full count only means stdio took the bytes, so a caller still needs flushOut() at the end. A
  // short count goes there at once to be reported.
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
  return flushOut();
}

bool flushOut() {
  // ferror() also catches a write that failed earlier, which a later successful fflush() would
  // hide.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  // Saved before fprintf, which may change errno.
  int error = errno;
  std::fprintf(stderr, "%s: cannot write the output: %s\n", PROGRAM, std::strerror(error));
  return false;
}

}  // namespace ipcpoke::ctl
