// waitForServices: a WAIT for every name over a session, and, while no manager answers, a watch on
// the directory of the manager's socket.
//
// A manager appears at the path by binding a new socket there (after removing a stale one), or it
// was there all along under a supervisor that holds the socket. Either way a change in the
// directory is the moment to try again. Between bind and listen a connection is still refused, so
// after each change a few quick retries follow before the wait goes back to the directory.
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "client/request_timeout.h"
#include "ipcpoke/manager_session.h"
#include "wire/service_name.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

constexpr int RETRIES_AFTER_CHANGE = 20;
constexpr long RETRY_PAUSE_NS = 5 * 1000 * 1000;
// Only where the directory itself cannot be watched (it does not exist yet, or inotify is out of
// watches) is the socket tried again at this interval.
constexpr int UNWATCHED_RETRY_MS = 200;

std::string directoryOf(const char* path) {
  std::string text = path;
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

void pauseBriefly() {
  timespec pause = {0, RETRY_PAUSE_NS};
  nanosleep(&pause, nullptr);
}

}  // namespace

status_t waitForServices(const char* path, const Vector<String16>& names, int timeoutMs) {
  for (const String16& name : names) {
    if (checkServiceName(name.view()) != OK) return BAD_VALUE;
  }
  bool forever = timeoutMs < 0;
  Deadline deadline(forever ? INT_MAX : timeoutMs);
  // Watched before the first try, so a manager that starts in between is not missed.
  UniqueFd watch(moveAboveStandardStreams(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)));
  bool watching = watch.valid() &&
                  inotify_add_watch(watch.get(), directoryOf(path).c_str(),
                                    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                        IN_MOVE_SELF) >= 0;
  ManagerSession session;
  int retries = 0;
  for (;;) {
    int leftMs = forever ? -1 : deadline.remainingMs();
    if (!forever && leftMs == 0) return TIMED_OUT;
    if (session.connect(path, 0) == ManagerReach::REACHED) {
      retries = 0;
      status_t status = session.waitForNames(names, leftMs);
      if (status == OK || status == BAD_VALUE) return status;
      if (status == TIMED_OUT && !forever) return TIMED_OUT;
      // The manager went away meanwhile; wait for the next one.
      continue;
    }
    if (retries > 0) {
      --retries;
      pauseBriefly();
      continue;
    }
    if (!watching) {
      int pauseMs = forever ? UNWATCHED_RETRY_MS : std::min(leftMs, UNWATCHED_RETRY_MS);
      poll(nullptr, 0, pauseMs);
      continue;
    }
    pollfd entry = {watch.get(), POLLIN, 0};
    int ready = poll(&entry, 1, leftMs);
    if (ready > 0) {
      char events[4096];
      while (read(watch.get(), events, sizeof(events)) > 0) {
      }
      retries = RETRIES_AFTER_CHANGE;
    }
  }
}

}  // namespace ipcpoke
