// waitForServices: a WAIT for every name over a session, and, while no manager answers, a watch on
// the directory of the manager's socket. waitForServicesGone: the same with WAIT_GONE, except that
// no manager answering holds no names.
//
// A manager appears at the path by binding a new socket there (after removing a stale one), or it
// was there all along under a supervisor that holds the socket. Either way a change in the
// directory is the moment to try again. Between bind and listen a connection is still refused and
// the directory shows nothing more when listen comes, however late a loaded machine lets it come:
// so while the socket is there and refuses, it is tried again, at pauses that grow to
// UNWATCHED_RETRY_MS, until it answers or something else is found at the path. (A fixed number
// of quick retries once let a wait sleep to its time-out with the manager up and the names in.)
// A manager that takes the connection and closes it unanswered is waited for the same way: it
// went away, or it refuses this uid (a private manager closes other uids' connections at once),
// and trying again at once would only spin against it until the time-out (a wait for names to
// go once did).
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "ipcpoke/manager_session.h"
#include "transport/request_timeout.h"
#include "wire/service_name.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

constexpr int FIRST_RETRY_PAUSE_MS = 5;
// Only where the directory itself cannot be watched (it does not exist yet or was removed, or
// inotify is out of watches) is the socket tried again at this interval.
constexpr int UNWATCHED_RETRY_MS = 200;

std::string directoryOf(const char* path) {
  std::string text = path;
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return text.substr(0, slash);
}


// A wait of no time asks whether every name is there now (or, `gone`, none is): one listing,
// within the platform's usual time-out for a request. A listing leaves out the names the policy
// hides from this uid, so names gone from it are asked about too: a WAIT_GONE for a name that is
// not registered is answered at once, PERMISSION_DENIED for a hidden one.
status_t lookOnce(const char* path, const Vector<String16>& names, bool gone) {
  int timeoutMs = requestTimeoutMs();
  ManagerSession session;
  Vector<String16> registered;
  ManagerReach reach = session.connect(path, timeoutMs);
  if (gone && reach != ManagerReach::REACHED && reach != ManagerReach::NO_ANSWER) return OK;
  if (reach != ManagerReach::REACHED || session.listNames(&registered, timeoutMs) != OK) {
    return TIMED_OUT;
  }
  // A listing comes in ascending order.
  for (const String16& name : names) {
    if (std::binary_search(registered.begin(), registered.end(), name) == gone) return TIMED_OUT;
  }
  if (!gone) return OK;
  status_t status = session.waitForNamesGone(names, timeoutMs);
  return status == OK || status == PERMISSION_DENIED ? status : TIMED_OUT;
}

// Both waits. No manager answering at the path holds no names: a wait for them to go is over,
// one for them to come waits for a manager too.
status_t waitOnManager(const char* path, const Vector<String16>& names, int timeoutMs, bool gone) {
  for (const String16& name : names) {
    if (checkServiceName(name.view()) != OK) return BAD_VALUE;
  }
  if (timeoutMs == 0) return lookOnce(path, names, gone);
  bool forever = timeoutMs < 0;
  Deadline deadline(forever ? INT_MAX : timeoutMs);
  // Watched before the first try, so a manager that starts in between is not missed.
  UniqueFd watch(moveAboveStandardStreams(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)));
  bool watching = watch.valid() &&
                  inotify_add_watch(watch.get(), directoryOf(path).c_str(),
                                    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                        IN_MOVE_SELF) >= 0;
  ManagerSession session;
  int refusedPauseMs = FIRST_RETRY_PAUSE_MS;
  for (;;) {
    int leftMs = forever ? -1 : deadline.remainingMs();
    if (!forever && leftMs == 0) return TIMED_OUT;
    ManagerReach reach = session.connect(path, 0);
    if (reach == ManagerReach::REACHED) {
      status_t status = gone ? session.waitForNamesGone(names, leftMs)
                             : session.waitForNames(names, leftMs);
      // PERMISSION_DENIED: the policy does not let this uid look a name up, which waiting longer
      // will not mend.
      if (status == OK || status == BAD_VALUE || status == PERMISSION_DENIED) return status;
      if (status == TIMED_OUT && !forever) return TIMED_OUT;
      // The manager closed the connection: it went away meanwhile, or it refuses this uid.
    } else if (gone && reach != ManagerReach::NO_ANSWER) {
      return OK;
    }
    int pauseMs = -1;  // until the directory changes
    if (reach == ManagerReach::REFUSED || reach == ManagerReach::REACHED ||
        reach == ManagerReach::NO_ANSWER) {
      // A manager between bind and listen, a stale socket its successor will replace, a manager
      // that closed the connection, or one whose backlog is full.
      pauseMs = refusedPauseMs;
      refusedPauseMs = std::min(2 * refusedPauseMs, UNWATCHED_RETRY_MS);
    } else if (!watching) {
      pauseMs = UNWATCHED_RETRY_MS;
    }
    if (!forever && (pauseMs < 0 || pauseMs > leftMs)) pauseMs = leftMs;
    pollfd entry = {watch.get(), POLLIN, 0};
    int ready = poll(&entry, watching ? 1 : 0, pauseMs);
    if (ready > 0) {
      alignas(inotify_event) char events[4096];
      ssize_t length;
      while ((length = read(watch.get(), events, sizeof(events))) > 0) {
        for (ssize_t at = 0; at < length;) {
          const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
          // The directory itself went: nothing more comes from this watch.
          if (event->mask & IN_IGNORED) watching = false;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      refusedPauseMs = FIRST_RETRY_PAUSE_MS;
    }
  }
}

}  // namespace

status_t waitForServices(const char* path, const Vector<String16>& names, int timeoutMs) {
  return waitOnManager(path, names, timeoutMs, false);
}

status_t waitForServicesGone(const char* path, const Vector<String16>& names, int timeoutMs) {
  return waitOnManager(path, names, timeoutMs, true);
}

}  // namespace ipcpoke
