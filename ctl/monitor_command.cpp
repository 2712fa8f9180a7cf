// `ipcpokectl monitor [--json]`: the manager's events, one line each, as they arrive; with
// `--calls`, the calls of services too (call_commands.cpp).
#include "call_decoding.h"
#include "ctl.h"
#include "ctl_text.h"

namespace ipcpoke::ctl {
namespace {

std::string timeText(const ManagerEventRecord& event) {
  return localTimeText(event.seconds, event.microseconds);
}

const char* eventWord(ManagerEventType type) {
  switch (type) {
    case ManagerEventType::REGISTERED: return "registered";
    case ManagerEventType::REGISTRATION_REFUSED: return "registration-refused";
    case ManagerEventType::NAME_GONE: return "gone";
    case ManagerEventType::LOOKUP: return "lookup";
    case ManagerEventType::CONNECTION_REFUSED: return "connection-refused";
    case ManagerEventType::PEER_DROPPED: return "dropped";
    case ManagerEventType::ACCEPTS_PAUSED: return "accepts-paused";
    case ManagerEventType::LOOKUP_REFUSED: return "lookup-refused";
    case ManagerEventType::ACTIVATION_STARTED: return "activation-started";
    case ManagerEventType::ACTIVATION_SUCCEEDED: return "activation-succeeded";
    case ManagerEventType::ACTIVATION_FAILED: return "activation-failed";
    case ManagerEventType::POLICY_RELOADED: return "policy-reloaded";
  }
  return "unknown";
}

std::string peerText(const ManagerEventRecord& event) {
  return "uid " + std::to_string(event.uid) + " pid " + std::to_string(event.pid);
}

std::string formatText(const ManagerEventRecord& event) {
  std::string name = displayText(event.name);
  std::string reason = displayText(event.reason);
  std::string text = timeText(event) + " ";
  switch (event.type) {
    case ManagerEventType::REGISTERED:
      return text + "registered " + name + " for " + peerText(event);
    case ManagerEventType::REGISTRATION_REFUSED:
      return text + "refused to register " + name + " for " + peerText(event) + ": " +
             statusName(event.status) + " (" + std::to_string(event.status) + ")";
    case ManagerEventType::NAME_GONE:
      return text + "gone " + name + " of " + peerText(event) + ": " +
             (reason.empty() ? "its connection closed" : "dropped: " + reason);
    case ManagerEventType::LOOKUP:
      return text + "lookup " + name + " by " + peerText(event) + ": " +
             (event.status == OK ? "found" : "not found");
    case ManagerEventType::CONNECTION_REFUSED:
      return text + "refused a connection" + (event.pid != 0 ? " from " + peerText(event) : "") +
             ": " + reason;
    case ManagerEventType::PEER_DROPPED:
      return text + "dropped " + peerText(event) + " (" + std::to_string(event.names) +
             " names): " + reason;
    case ManagerEventType::ACCEPTS_PAUSED:
      return text + "not accepting connections for now: " + reason;
    case ManagerEventType::LOOKUP_REFUSED:
      return text + "refused a lookup of " + name + " by " + peerText(event) + ": " +
             statusName(event.status) + " (" + std::to_string(event.status) + ")" +
             (reason.empty() ? "" : ", " + reason);
    case ManagerEventType::ACTIVATION_STARTED:
      return text + "activation started for " + name + ": " + peerText(event) + ", " + reason;
    case ManagerEventType::ACTIVATION_SUCCEEDED:
      return text + "activation succeeded for " + name + ": " + peerText(event);
    case ManagerEventType::ACTIVATION_FAILED:
      return text + "activation failed for " + name + ": " + statusName(event.status) + " (" +
             std::to_string(event.status) + "), " + reason;
    case ManagerEventType::POLICY_RELOADED:
      return text + (event.status == OK ? "policy reloaded: " : "policy reload failed: ") + reason;
  }
  return text + "unknown event";
}

std::string formatJson(const ManagerEventRecord& event) {
  std::string text = "{\"time\": " + jsonString(timeText(event)) +
                     ", \"event\": " + jsonString(std::string(eventWord(event.type)));
  text += ", \"uid\": " + std::to_string(event.uid) + ", \"pid\": " + std::to_string(event.pid);
  if (event.hasName) text += ", \"name\": " + jsonString(event.name);
  switch (event.type) {
    case ManagerEventType::REGISTRATION_REFUSED:
    case ManagerEventType::LOOKUP_REFUSED:
    case ManagerEventType::ACTIVATION_FAILED:
    case ManagerEventType::POLICY_RELOADED:
      text += ", \"status\": " + jsonString(std::string(statusName(event.status)));
      break;
    case ManagerEventType::LOOKUP:
      text += std::string(", \"found\": ") + (event.status == OK ? "true" : "false");
      break;
    case ManagerEventType::PEER_DROPPED:
      text += ", \"names\": " + std::to_string(event.names);
      break;
    default:
      break;
  }
  if (event.type != ManagerEventType::REGISTERED && event.type != ManagerEventType::LOOKUP &&
      event.type != ManagerEventType::REGISTRATION_REFUSED &&
      event.type != ManagerEventType::LOOKUP_REFUSED) {
    text += ", \"reason\": " + (event.reason.size() ? jsonString(event.reason) : "null");
  }
  return text + "}";
}

void addReadyCalls(CallDecoder* decoder, bool json, TimedLines* lines) {
  for (const ReadyCall& ready : decoder->takeReady()) {
    lines->add(ready.call.seconds, ready.call.nanoseconds,
               formatCall(ready.call, json, &ready.decoded) + "\n");
  }
}

// Flushed once a batch, into a file or a pipe too: a batch is what one wake-up found, so a
// reader still sees each event as it happens, at one write for the batch, not one a line.
bool writeLines(TimedLines* lines) {
  for (const std::string& line : lines->inOrder()) {
    if (!writeOut(line)) return false;
  }
  return flushOut();
}

}  // namespace

int runMonitor(const Options& options) {
  int stopFd = openStopSignals();
  if (stopFd < 0) return EXIT_ERROR;

  int timeoutMs = platformTimeoutMs();
  ManagerSession session;
  if (!connectOrReport(&session, options.socketPath, timeoutMs)) return EXIT_NO_MANAGER;
  // The calls are asked for first: a watcher refused them is told so in its one line.
  CallWatch watch;
  if (options.calls) {
    // The payloads are asked for to decode the calls of described services.
    int refused = startCallWatch(options, &session,
                                 options.snaplenGiven ? options.snaplen : MONITOR_SNAPLEN, &watch);
    if (refused >= 0) return refused;
  }
  ManagerStatus status;
  status_t result = session.queryStatus(&status, timeoutMs);
  if (result == OK) result = session.startMonitor(timeoutMs);
  if (result == PERMISSION_DENIED) {
    reportError("only root and the manager's own uid (" + std::to_string(status.uid) +
                ") may monitor it");
    return EXIT_ERROR;
  }
  if (result != OK) {
    reportError("cannot monitor the manager at " + options.socketPath + ": " +
                statusName(result));
    return EXIT_NO_MANAGER;
  }

  CallDecoder decoder(options.socketPath);
  for (;;) {
    bool stopping = false;
    if (!waitForWatched(stopFd, session, watch, decoder, &stopping)) continue;
    // Events already received are shown before a stop takes effect: a stop right after an event
    // (a name gone, then SIGINT) lost the event when both were ready at once.
    // Events first: the event of a lookup is in the socket before any call on the connection it
    // brought. What came since the last wake-up is shown in time order.
    TimedLines lines;
    for (;;) {
      ManagerEventRecord event;
      result = session.nextEvent(&event, 0);
      if (result != OK) break;
      if (decoder.isOwn(event)) continue;
      lines.add(event.seconds, event.microseconds * 1000,
                (options.json ? formatJson(event) : formatText(event)) + "\n");
    }
    bool calls = takeCalls(&watch, &decoder);
    addReadyCalls(&decoder, options.json, &lines);
    if (!writeLines(&lines)) return EXIT_ERROR;
    if (stopping) {
      // The calls held while their services are asked for their definitions, before the end.
      decoder.finish(stopFd);
      addReadyCalls(&decoder, options.json, &lines);
      if (!writeLines(&lines)) return EXIT_ERROR;
    }
    if (calls) pauseAfterCalls();
    if (result != TIMED_OUT) {
      if (stopping) return EXIT_OK;
      reportError("lost the manager at " + options.socketPath);
      return EXIT_NO_MANAGER;
    }
    if (stopping) return EXIT_OK;
  }
}

}  // namespace ipcpoke::ctl
