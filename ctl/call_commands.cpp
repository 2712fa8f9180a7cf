// The calls of services: `ipcpokectl monitor --calls` shows one line per call beside the
// manager's events, `ipcpokectl capture` writes them with their payloads, and the events, as
// pcapng. Both watch through a CallWatch (ipcpoke/call_watch.h) and stop on SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "call_decoding.h"
#include "ctl.h"
#include "ctl_text.h"
#include "ipcpoke/call_watch.h"

namespace ipcpoke::ctl {
namespace {

// Writes all of `bytes` to `fd`; false, after saying why, when it cannot.
bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reportError(std::string("cannot write the capture: ") + std::strerror(errno));
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Closes the capture file, if one was opened, however the capture ends.
struct UniqueOutput {
  int fd = -1;
  ~UniqueOutput() {
    if (fd >= 0) close(fd);
  }
};

// " arguments a: 2, b: 40", " arguments not decoded (WHY)", or nothing.
std::string valuesText(const char* what, const DecodedValues& values) {
  if (values.decoded) return values.text.empty() ? "" : std::string(" ") + what + " " + values.text;
  if (values.note.empty()) return "";
  return std::string(" ") + what + " not decoded (" + values.note + ")";
}

// ", \"arguments\": {...}", null when not decoded, and why when there is something to say.
std::string valuesJson(const char* what, const DecodedValues* values) {
  std::string text = std::string(", \"") + what + "\": ";
  if (values == nullptr || !values->decoded) {
    text += "null";
    if (values != nullptr && !values->note.empty()) {
      text += std::string(", \"") + what + "_undecoded\": " + jsonString(values->note);
    }
    return text;
  }
  return text + values->json;
}

// The calls the decoder has ready and `packets`, in time order; false, after saying why, when
// they cannot be written.
bool writePackets(int fd, CallDecoder* decoder, TimedLines* packets) {
  std::vector<uint8_t> bytes;
  for (const ReadyCall& ready : decoder->takeReady()) {
    bytes.clear();
    CaptureWriter::appendCall(ready.call, &bytes);
    packets->add(ready.call.seconds, ready.call.nanoseconds,
                 std::string(bytes.begin(), bytes.end()));
  }
  bytes.clear();
  for (const std::string& packet : packets->inOrder()) {
    bytes.insert(bytes.end(), packet.begin(), packet.end());
  }
  return bytes.empty() || writeAll(fd, bytes);
}

}  // namespace

std::string formatCall(const CallEvent& call, bool json, const DecodedCall* decoded) {
  std::string time = localTimeText(call.seconds, call.nanoseconds / 1000);
  long long micros = call.durationNs / 1000;
  std::string line;
  if (call.droppedBefore != 0) {
    // Said before the call it precedes, so the count reads where the gap is.
    line +=
        json ? "{\"time\": " + jsonString(time) +
                   ", \"event\": \"calls-dropped\", \"host_pid\": " + std::to_string(call.hostPid) +
                   ", \"count\": " + std::to_string(call.droppedBefore) + "}\n"
             : time + " dropped " + std::to_string(call.droppedBefore) + " calls of host pid " +
                   std::to_string(call.hostPid) + ": the watcher did not keep up\n";
  }
  if (json) {
    line += "{\"time\": " + jsonString(time) +
            ", \"event\": \"call\", \"service\": " + jsonString(call.service) +
            ", \"method\": " + (call.hasMethod ? jsonString(call.method) : "null") +
            ", \"code\": " + std::to_string(call.code) + ", \"uid\": " + std::to_string(call.uid) +
            ", \"pid\": " + std::to_string(call.pid) +
            ", \"request_bytes\": " + std::to_string(call.requestBytes) +
            ", \"reply_bytes\": " + std::to_string(call.replyBytes) +
            ", \"status\": " + jsonString(std::string(statusName(call.status))) +
            ", \"duration_us\": " + std::to_string(micros) +
            ", \"host_pid\": " + std::to_string(call.hostPid) +
            valuesJson("arguments", decoded ? &decoded->arguments : nullptr) +
            valuesJson("results", decoded ? &decoded->results : nullptr) + "}";
    return line;
  }
  line += time + " call " + displayText(call.service) + " code " + std::to_string(call.code);
  if (call.hasMethod) line += " " + displayText(call.method);
  line += " uid " + std::to_string(call.uid) + " pid " + std::to_string(call.pid) + " request " +
          std::to_string(call.requestBytes) + " bytes reply " + std::to_string(call.replyBytes) +
          " bytes " + statusName(call.status) + " " + std::to_string(micros) + " us";
  if (decoded != nullptr) {
    line += valuesText("arguments", decoded->arguments) + valuesText("results", decoded->results);
  }
  return line;
}

void TimedLines::add(int64_t seconds, int32_t nanoseconds, std::string text) {
  entries_.push_back({seconds * 1000000000 + nanoseconds, std::move(text)});
}

std::vector<std::string> TimedLines::inOrder() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.timeNs < b.timeNs; });
  std::vector<std::string> texts;
  for (Entry& entry : entries_) texts.push_back(std::move(entry.text));
  entries_.clear();
  return texts;
}

std::string localTimeText(int64_t seconds, int32_t microseconds) {
  time_t whole = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&whole, &local);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof(zone), "%z", &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%s.%06d%s", date, int(microseconds), zone);
  return text;
}

bool waitForWatched(int stopFd, const ManagerSession& session, const CallWatch& watch,
                    const CallDecoder& decoder, bool* stopping) {
  std::vector<pollfd> watched = {{stopFd, POLLIN, 0}, {session.fd(), POLLIN, 0}};
  if (watch.isOpen()) watched.push_back({watch.fd(), POLLIN, 0});
  decoder.appendDescriptors(&watched);
  if (poll(watched.data(), watched.size(), decoder.waitMs()) < 0) return false;
  *stopping = (watched[0].revents & POLLIN) != 0;
  return true;
}

bool takeCalls(CallWatch* watch, CallDecoder* decoder, unsigned long long* dropped) {
  CallEvent call;
  bool calls = false;
  while (watch->next(&call) == OK) {
    calls = true;
    if (dropped != nullptr) *dropped += call.droppedBefore;
    decoder->add(std::move(call));
  }
  return calls;
}

void pauseAfterCalls() {
  timespec pause = {0, CALL_WATCH_PAUSE_MS * 1000000L};
  nanosleep(&pause, nullptr);
}

int openStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  // Like every descriptor of the platform, kept off the standard streams: started with standard
  // output closed, the output must fail to be written, not reach the signalfd.
  if (stopFd >= 0 && stopFd <= 2) {
    int moved = fcntl(stopFd, F_DUPFD_CLOEXEC, 3);
    close(stopFd);
    stopFd = moved;
  }
  if (stopFd < 0) reportError("cannot watch for signals");
  return stopFd;
}

int startCallWatch(const Options& options, ManagerSession* session, uint32_t snaplen,
                   CallWatch* watch) {
  Vector<String16> names;
  for (const std::string& operand : options.operands) names.add(String16(operand.c_str()));
  status_t result = session->watchCalls(names, snaplen, platformTimeoutMs(), watch);
  if (result == OK) return -1;
  if (result == PERMISSION_DENIED) {
    reportError("only root and the uid that registered a service may watch its calls");
    return EXIT_ERROR;
  }
  if (result == BAD_VALUE) {
    reportError("not names a service can register, or too many to watch at once");
    return EXIT_ERROR;
  }
  if (result == LIMIT_REACHED) {
    reportError(std::string("cannot watch the calls: ") + statusName(result));
    return EXIT_ERROR;
  }
  reportError("cannot watch the calls at " + options.socketPath + ": " + statusName(result));
  return EXIT_NO_MANAGER;
}

int runCapture(const Options& options) {
  int out = STDOUT_FILENO;
  UniqueOutput file;
  if (!options.outputPath.empty()) {
    // A capture holds what callers sent: readable by its owner only.
    file.fd = open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file.fd < 0) {
      reportError("cannot open '" + options.outputPath + "': " + std::strerror(errno));
      return EXIT_ERROR;
    }
    out = file.fd;
  } else if (isatty(STDOUT_FILENO)) {
    reportError("capture writes pcapng: give -w FILE, or a pipe as standard output");
    return EXIT_USAGE;
  }
  int stopFd = openStopSignals();
  if (stopFd < 0) return EXIT_ERROR;
  int timeoutMs = platformTimeoutMs();
  ManagerSession session;
  if (!connectOrReport(&session, options.socketPath, timeoutMs)) return EXIT_NO_MANAGER;
  CallWatch watch;
  int refused = startCallWatch(options, &session, options.snaplen, &watch);
  if (refused >= 0) return refused;
  status_t result = session.startMonitor(timeoutMs);
  if (result != OK) {
    reportError("cannot monitor the manager at " + options.socketPath + ": " + statusName(result));
    return result == PERMISSION_DENIED ? EXIT_ERROR : EXIT_NO_MANAGER;
  }
  std::vector<uint8_t> bytes;
  CaptureWriter::appendBegin(&bytes);
  if (!writeAll(out, bytes)) return EXIT_ERROR;
  unsigned long long dropped = 0;
  // Only for the method's name, which a packet has a place for.
  CallDecoder decoder(options.socketPath);
  for (;;) {
    bool stopping = false;
    if (!waitForWatched(stopFd, session, watch, decoder, &stopping)) continue;
    // Events first, then calls, written in time order (see runMonitor).
    TimedLines packets;
    ManagerEventRecord event;
    while ((result = session.nextEvent(&event, 0)) == OK) {
      if (decoder.isOwn(event)) continue;
      bytes.clear();
      CaptureWriter::appendEvent(event, &bytes);
      packets.add(event.seconds, event.microseconds * 1000,
                  std::string(bytes.begin(), bytes.end()));
    }
    bool calls = takeCalls(&watch, &decoder, &dropped);
    if (!writePackets(out, &decoder, &packets)) return EXIT_ERROR;
    if (stopping) {
      // The calls held while their services are asked for their definitions, before the end.
      decoder.finish(stopFd);
      if (!writePackets(out, &decoder, &packets)) return EXIT_ERROR;
    }
    if (calls && !stopping) pauseAfterCalls();
    if (result != TIMED_OUT && !stopping) {
      reportError("lost the manager at " + options.socketPath);
      return EXIT_NO_MANAGER;
    }
    if (stopping) {
      if (dropped != 0) {
        reportError(std::to_string(dropped) + " calls were dropped: the capture did not keep up");
      }
      return EXIT_OK;
    }
  }
}

}  // namespace ipcpoke::ctl
