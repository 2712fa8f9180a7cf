// ipcpoke-manager: the platform's service manager daemon.
//
// Parses the command line, claims the socket (or takes the one handed over at start), sets up
// signals and readiness, and runs the Manager's event loop until SIGTERM or SIGINT. This is the
// only part of the manager that prints, one line per event on standard error: refusals, dropped
// peers and limits always, registrations, closes and the start and stop with --verbose. Under the
// journal (JOURNAL_STREAM names standard error) each line starts with its syslog priority, "<4>"
// and the like, so the journal files it at that priority.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/descriptor_limit.h"
#include "ipcpoke/decimal.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/string8.h"
#include "manager/display_name.h"
#include "manager/limits.h"
#include "manager/listen_socket.h"
#include "manager/log_limiter.h"
#include "manager/manager.h"
#include "manager/manager_options.h"
#include "manager/socket_activation.h"
#include "transport/ready_notice.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke {
namespace {

constexpr const char* PROGRAM = MANAGER_PROGRAM;
constexpr int EXIT_FAILED = 1;

bool gVerbose = false;
bool gJournal = false;

// True when standard error is the stream the journal handed over: JOURNAL_STREAM holds its
// "DEVICE:INODE", which a redirection by hand would not match.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  struct stat info;
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == static_cast<unsigned long long>(info.st_dev) &&
         inode == static_cast<unsigned long long>(info.st_ino);
}

// One line of the log, at a syslog priority.
__attribute__((format(printf, 2, 3))) void logLine(int priority, const char* format, ...) {
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  if (gJournal) {
    std::fprintf(stderr, "<%d>%s: %s\n", priority, PROGRAM, text);
  } else {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, text);
  }
}

LogLimiter gLimiter;

// Each line of a multi-line report, as a line of the log of its own.
void logErrorLines(const char* text) {
  std::string all = text;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) logLine(LOG_ERR, "%s", all.substr(start, end - start).c_str());
    start = end + 1;
  }
}

void reportSuppressed(const std::vector<LogLimiter::Suppressed>& counts) {
  for (const LogLimiter::Suppressed& held : counts) {
    unsigned long long count = held.count;
    if (held.pid == 0) {
      logLine(LOG_WARNING, "%llu more lines suppressed", count);
    } else {
      logLine(LOG_WARNING, "uid %u pid %d: %llu more lines suppressed", unsigned(held.uid),
              int(held.pid), count);
    }
  }
}

void reportEvent(const ManagerEvent& event) {
  // Registrations and closes are the daily run of things; refusals, drops and limits are what an
  // operator must hear about without asking.
  if (!gVerbose &&
      (event.kind == ManagerEventKind::REGISTERED || event.kind == LogOnlyEvent::PEER_CLOSED)) {
    return;
  }
  // Reloads and starts are the operator's own doing or the system's; they are never held back.
  // A failure without a process (a lookup within a second of a failed start, or one the policy
  // keeps from starting) is a peer's doing and limited like a refusal.
  bool limited = event.kind != ManagerEventKind::POLICY_RELOADED &&
                 event.kind != ManagerEventKind::ACTIVATION_STARTED &&
                 !(event.kind == ManagerEventKind::ACTIVATION_FAILED && event.pid != 0) &&
                 event.kind != LogOnlyEvent::SERVICE_EXITED &&
                 event.kind != LogOnlyEvent::NAME_NOW_REFUSED;
  if (event.kind == ManagerEventKind::LOOKUP || event.kind == ManagerEventKind::NAME_GONE) return;
  if (!gVerbose && (event.kind == ManagerEventKind::ACTIVATION_SUCCEEDED ||
                    event.kind == LogOnlyEvent::SERVICE_EXITED)) {
    return;
  }
  // A peer repeating what gets it refused would otherwise write the log as fast as it can send.
  std::vector<LogLimiter::Suppressed> ended;
  bool admitted = !limited || gLimiter.admit(event.uid, event.pid, monotonicMs(), &ended);
  reportSuppressed(ended);
  if (!admitted) return;
  unsigned uid = unsigned(event.uid);
  int pid = int(event.pid);
  // The kinds only this log sees lie past the enum's own list of EVENT codes.
  if (event.kind == LogOnlyEvent::PEER_CLOSED) {
    logLine(LOG_INFO, "uid %u pid %d closed its connection; %zu names removed", uid, pid,
            event.names);
    return;
  }
  if (event.kind == LogOnlyEvent::LOOKUP_FAILED) {
    logLine(LOG_WARNING, "a lookup failed at uid %u pid %d: %s", uid, pid, event.reason);
    return;
  }
  if (event.kind == LogOnlyEvent::SERVICE_EXITED) {
    logLine(LOG_INFO, "started service pid %d ended: %s", pid, event.reason);
    return;
  }
  if (event.kind == LogOnlyEvent::NAME_NOW_REFUSED) {
    logLine(LOG_WARNING, "%s of uid %u pid %d: %s", displayName(event.name).c_str(), uid, pid,
            event.reason);
    return;
  }
  switch (event.kind) {
    case ManagerEventKind::REGISTERED:
      logLine(LOG_INFO, "registered %s for uid %u pid %d", displayName(event.name).c_str(), uid,
              pid);
      break;
    case ManagerEventKind::REGISTRATION_REFUSED:
      logLine(LOG_WARNING, "refused to register %s for uid %u pid %d: %s (%d)%s%s",
              displayName(event.name).c_str(), uid, pid, statusName(event.status),
              int(event.status), *event.reason ? ", " : "", event.reason);
      break;
    case ManagerEventKind::CONNECTION_REFUSED:
      // A peer refused before its credentials were read has no identity to show.
      if (pid == 0) {
        logLine(LOG_WARNING, "refused a connection: %s", event.reason);
      } else {
        logLine(LOG_WARNING, "refused a connection from uid %u pid %d: %s", uid, pid, event.reason);
      }
      break;
    case ManagerEventKind::PEER_DROPPED:
      logLine(LOG_WARNING, "dropped uid %u pid %d (%zu names): %s", uid, pid, event.names,
              event.reason);
      break;
    case ManagerEventKind::ACCEPTS_PAUSED:
      logLine(LOG_ERR, "not accepting connections for now: %s", event.reason);
      break;
    case ManagerEventKind::LOOKUP_REFUSED:
      logLine(LOG_WARNING, "refused a lookup of %s for uid %u pid %d: %s (%d)%s%s",
              displayName(event.name).c_str(), uid, pid, statusName(event.status),
              int(event.status), *event.reason ? ", " : "", event.reason);
      break;
    case ManagerEventKind::ACTIVATION_STARTED:
      logLine(LOG_INFO, "activating %s: started pid %d as uid %u from %s",
              displayName(event.name).c_str(), pid, uid, event.reason);
      break;
    case ManagerEventKind::ACTIVATION_SUCCEEDED:
      logLine(LOG_INFO, "activated %s: pid %d registered it (%s)", displayName(event.name).c_str(),
              pid, event.reason);
      break;
    case ManagerEventKind::ACTIVATION_FAILED:
      logLine(LOG_ERR, "activation of %s failed, answered %s (%d): %s",
              displayName(event.name).c_str(), statusName(event.status), int(event.status),
              event.reason);
      break;
    case ManagerEventKind::POLICY_RELOADED:
      if (event.status == OK) {
        logLine(LOG_INFO, "read the configuration: %s", event.reason);
      } else {
        logErrorLines(event.reason);
      }
      break;
    case ManagerEventKind::LOOKUP:
    case ManagerEventKind::NAME_GONE:
      break;
  }
}

int runManager(int argc, char** argv) {
  Options options;
  int exitStatus = parseOptions(argc, argv, &options);
  if (exitStatus >= 0) return exitStatus;
  gVerbose = options.verbose;
  gJournal = stderrIsJournal();

  signal(SIGPIPE, SIG_IGN);
  // Below the least budget the half kept for root and registering services would not hold.
  rlim_t descriptors = raiseDescriptorLimit();
  if (descriptors != 0 && descriptors != RLIM_INFINITY && descriptors < MIN_DESCRIPTOR_BUDGET) {
    logLine(LOG_ERR,
            "a descriptor limit of %llu is too low: the manager needs at least %zu to keep room "
            "for root and registering services",
            static_cast<unsigned long long>(descriptors), MIN_DESCRIPTOR_BUDGET);
    return EXIT_FAILED;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    logLine(LOG_ERR, "cannot block signals: %s", std::strerror(errno));
    return EXIT_FAILED;
  }
  UniqueFd stopFd(moveAboveStandardStreams(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK)));
  sigset_t reloadSignals;
  sigemptyset(&reloadSignals);
  sigaddset(&reloadSignals, SIGHUP);
  UniqueFd reloadFd;
  if (sigprocmask(SIG_BLOCK, &reloadSignals, nullptr) == 0) {
    reloadFd.reset(
        moveAboveStandardStreams(signalfd(-1, &reloadSignals, SFD_CLOEXEC | SFD_NONBLOCK)));
  }
  if (!stopFd.valid() || !reloadFd.valid()) {
    logLine(LOG_ERR, "cannot create a signalfd: %s", std::strerror(errno));
    return EXIT_FAILED;
  }

  ListenSocket listener;
  std::string error;
  std::string where;
  status_t status;
  if (socketHandedOver()) {
    status = adoptListenSocket(FIRST_LISTEN_FD, &listener, &error);
    where = "descriptor " + std::to_string(FIRST_LISTEN_FD);
  } else {
    status = bindListenSocket(options.socketPath, &listener, &error);
    where = options.socketPath;
  }
  if (status != OK) {
    logLine(LOG_ERR, "%s", error.c_str());
    return EXIT_FAILED;
  }
  if (options.verbose) logLine(LOG_INFO, "listening on %s", where.c_str());

  Manager::EventSink sink = reportEvent;
  // Root's manager is the system's and serves everyone; a user's own is private unless opened.
  PeerAccess access =
      geteuid() == 0 || options.allUsers ? PeerAccess::EVERY_UID : PeerAccess::OWN_UID_AND_ROOT;
  ManagerLimits limits;
  uint64_t peerTimeoutMs = 0;
  if (parseDecimal(std::getenv(PEER_TIMEOUT_ENV), &peerTimeoutMs) && peerTimeoutMs > 0 &&
      peerTimeoutMs <= uint64_t(INT64_MAX)) {
    limits.stalledPeerTimeoutMs = int64_t(peerTimeoutMs);
  }
  Manager manager(listener.fd(), limits, sink, access);
  ConfigDirectories directories = systemDirectories(options.policyDirs, options.serviceDirs);
  ActivationSettings activation;
  activation.socketPath = options.socketPath;
  if (options.activationTimeoutMs > 0) activation.timeoutMs = options.activationTimeoutMs;
  std::string configErrors;
  if (!manager.configure(
          [directories](ManagerConfig* config, std::string* errors) {
            return loadManagerConfig(directories, config, errors);
          },
          activation, &configErrors)) {
    // Serving with rules other than those written down could let in whom the files keep out.
    logErrorLines(configErrors.c_str());
    logLine(LOG_ERR, "not started: the policy and activation files have errors");
    return EXIT_FAILED;
  }
  manager.setReloadFd(reloadFd.get());
  // The process that started us, if it asked, hears that the socket is ready for peers.
  if (status_t notice = sendReadyNotice(); notice != OK) {
    logLine(LOG_WARNING, "cannot notify readiness: %s",
            notice == BAD_VALUE ? "NOTIFY_SOCKET is too long" : statusToString(notice).c_str());
  }
  status = manager.run(stopFd.get());
  listener.close();
  std::vector<LogLimiter::Suppressed> held;
  gLimiter.drain(&held);
  reportSuppressed(held);
  if (status != OK) {
    logLine(LOG_ERR, "stopped: %s", statusToString(status).c_str());
    return EXIT_FAILED;
  }
  if (options.verbose) logLine(LOG_INFO, "stopped");
  return 0;
}

}  // namespace
}  // namespace ipcpoke

int main(int argc, char** argv) { return ipcpoke::runManager(argc, argv); }
