// waitForServices: a WAIT for every name over a session, and, while no manager answers, a watch on
// the directory of the manager's socket.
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
// and trying again at once would only spin against it until the time-out.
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


// A wait of no time asks whether every name is there now: one listing, within the platform's
// usual time-out for a request.
status_t lookOnce(const char* path, const Vector<String16>& names) {
  int timeoutMs = requestTimeoutMs();
  ManagerSession session;
  Vector<String16> registered;
  if (session.connect(path, timeoutMs) != ManagerReach::REACHED ||
      session.listNames(&registered, timeoutMs) != OK) {
    return TIMED_OUT;
  }
  // A listing comes in ascending order.
  for (const String16& name : names) {
    if (!std::binary_search(registered.begin(), registered.end(), name)) return TIMED_OUT;
  }
  return OK;
}

}  // namespace

status_t waitForServices(const char* path, const Vector<String16>& names, int timeoutMs) {
  for (const String16& name : names) {
    if (checkServiceName(name.view()) != OK) return BAD_VALUE;
  }
  if (timeoutMs == 0) return lookOnce(path, names);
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
      status_t status = session.waitForNames(names, leftMs);
      // PERMISSION_DENIED: the policy does not let this uid look a name up, which waiting longer
      // will not mend.
      if (status == OK || status == BAD_VALUE || status == PERMISSION_DENIED) return status;
      if (status == TIMED_OUT && !forever) return TIMED_OUT;
      // The manager closed the connection: it went away meanwhile, or it refuses this uid.
    }
    int pauseMs = -1;  // until the directory changes
    if (reach == ManagerReach::REFUSED || reach == ManagerReach::REACHED) {
      // A manager between bind and listen, a stale socket its successor will replace, or a
      // manager that closed the connection.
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

status_t waitForServicesGone(const char* path, const Vector<String16>& names, int timeoutMs) {
  for (const String16& name : names) {
    if (checkServiceName(name.view()) != OK) return BAD_VALUE;
  }
  bool forever = timeoutMs < 0;
  Deadline deadline(forever ? INT_MAX : timeoutMs);
  ManagerSession session;
  for (;;) {
    int leftMs = forever ? -1 : deadline.remainingMs();
    if (!forever && leftMs == 0) return TIMED_OUT;
    if (session.connect(path, forever ? platformTimeoutMs() : leftMs) != ManagerReach::REACHED) {
      return OK;
    }
    status_t status = session.waitForNamesGone(names, leftMs);
    if (status == OK || status == BAD_VALUE) return status;
    if (status == TIMED_OUT && !forever) return TIMED_OUT;
    // The manager went away meanwhile: ask the one that answers now, if any.
  }
}

}  // namespace ipcpoke
