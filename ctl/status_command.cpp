// `ipcpokectl status`: where the manager is, whether it answers, and what it holds.
#include "ctl.h"

namespace ipcpoke::ctl {
namespace {

std::string uptimeText(uint32_t seconds) {
  // Each unit is cut to its remainder within the next larger one: 90061 seconds is 25 hours, so 1
  // day and 1 hour, then 1501 % 60 = 1 minute, giving "1d 1h 1min 1s".
  uint32_t days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60;
  std::string text;
  if (days) text += std::to_string(days) + "d ";
  // Once a larger unit is shown, the smaller ones follow even at zero: 86400 gives "1d 0h 0min
  // 0s", while 59 gives just "59s" and 0 gives "0s".
  if (days || hours) text += std::to_string(hours) + "h ";
  if (days || hours || minutes) text += std::to_string(minutes) + "min ";
  return text + std::to_string(seconds % 60) + "s";
}

}  // namespace

int runStatus(const Options& options) {
  int timeoutMs = platformTimeoutMs();
  ManagerSession session;
  // The reason is already on stderr here.
  if (!connectOrReport(&session, options.socketPath, timeoutMs)) return EXIT_NO_MANAGER;
  ManagerStatus status;
  status_t result = session.queryStatus(&status, timeoutMs);
  if (result != OK) {
    reportError("cannot reach the manager at " + options.socketPath + ": " +
                unansweredText(result, timeoutMs));
    return EXIT_NO_MANAGER;
  }
  std::string text;
  // Keys are padded to 14 columns so the values line up; a blank key continues the limits above
  // it.
  auto line = [&](const char* key, const std::string& value) {
    text += key;
    text += value;
    text += "\n";
  };
  auto number = [](uint32_t value) { return std::to_string(value); };
  line("Socket:       ", options.socketPath);
  line("Manager:      ", "answering");
  line("PID:          ", std::to_string(status.pid));
  line("UID:          ", number(status.uid));
  line("Uptime:       ", uptimeText(status.uptimeSeconds));
  line("Connections:  ", number(status.connections));
  line("Names:        ", number(status.names));
  line("Monitors:     ", number(status.monitors));
  line("Limits:       ", number(status.maxConnections) + " connections, " +
                             number(status.maxConnectionsPerUid) + " per uid");
  line("              ", number(status.maxNamesPerConnection) + " names per connection");
  line("              ", number(status.maxQueuedBytes) + " queued bytes and " +
                             number(status.maxQueuedFds) + " queued descriptors per connection");
  // Writing may leave text in the buffer, so only the flush shows whether it got out. If
  // writeOut() fails it has already reported that, and || skips a second message.
  if (!writeOut(text) || !flushOut()) return EXIT_ERROR;
  return EXIT_OK;
}

}  // namespace ipcpoke::ctl
