#include "service/call_reporter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "wire/little_endian.h"

namespace ipcpoke {

CallReporter::Watch* CallReporter::find(uint32_t id) {
  for (Watch& watch : watches_) {
    if (watch.id == id) return &watch;
  }
  return nullptr;
}

bool CallReporter::covers(uint32_t id) const {
  for (const Watch& watch : watches_) {
    if (id < watch.services.size() && watch.services[id]) return true;
  }
  return false;
}

bool CallReporter::control(const Frame& frame, UniqueFd descriptor, size_t serviceCount) {
  uint32_t watchId = frame.header.arg;
  const std::vector<uint8_t>& payload = frame.payload;
  if (watchId == 0) return false;
  if (payload.empty()) {
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [&](const Watch& watch) { return watch.id == watchId; }),
                   watches_.end());
    return true;
  }
  if (payload.size() < 8 || payload.size() % 4 != 0) return false;
  uint32_t snaplen = loadLe32(payload.data());
  uint32_t count = loadLe32(payload.data() + 4);
  if (count != (payload.size() - 8) / 4 || snaplen > MAX_SNAPLEN) return false;
  // The kernel could not give this process the socket (out of descriptors): the watch goes
  // without this host.
  if (!descriptor.valid()) return true;
  Watch* watch = find(watchId);
  if (watch == nullptr) {
    if (watches_.size() >= MAX_HOST_WATCHES) return true;
    watches_.emplace_back();
    watch = &watches_.back();
    watch->id = watchId;
    watch->socket = std::move(descriptor);
    watch->snaplen = snaplen;
  }
  // A watch that grows (a name registered later) comes with another copy of the same socket,
  // closed here.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = loadLe32(payload.data() + 8 + 4 * i);
    if (id >= serviceCount) continue;
    if (watch->services.size() <= id) watch->services.resize(serviceCount);
    watch->services[id] = true;
  }
  return true;
}

void CallReporter::report(uint32_t id, const String16& name, const CallRecord& call,
                          uint32_t requestKind, const uint8_t* request, size_t requestSize,
                          const uint8_t* reply, size_t replySize) {
  if (pid_ == 0) pid_ = getpid();
  CallRecordFields record;
  record.arrivalNs = uint64_t(call.startSeconds) * 1000000000ull + uint64_t(call.startNanoseconds);
  record.durationNs = call.durationNs > 0 ? uint64_t(call.durationNs) : 0;
  record.hostPid = pid_;
  record.code = call.code;
  record.status = call.status;
  record.requestKind = requestKind;
  record.uid = uint32_t(call.caller.uid);
  record.gid = uint32_t(call.caller.gid);
  record.pid = int32_t(call.caller.pid);
  // The whole sizes are the call's; the bytes given are at most a snap length of each.
  record.requestBytes = uint32_t(call.requestBytes);
  record.replyBytes = uint32_t(call.replyBytes);
  record.service = name.view();
  record.request = request;
  record.reply = reply;
  for (size_t i = 0; i < watches_.size();) {
    Watch& watch = watches_[i];
    if (id >= watch.services.size() || !watch.services[id]) {
      ++i;
      continue;
    }
    record.droppedBefore = watch.dropped;
    record.requestCaptured = std::min<size_t>(requestSize, watch.snaplen);
    record.replyCaptured = std::min<size_t>(replySize, watch.snaplen);
    encodeCallRecord(record, &buffer_);
    ssize_t sent;
    do {
      sent = send(watch.socket.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
      watch.dropped = 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM ||
               errno == EMSGSIZE) {
      ++watch.dropped;
    } else {
      // The watcher closed its end (ECONNREFUSED, then ENOTCONN): nobody is left to tell.
      watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  // A buffer grown for one large capture is not kept for the calls after it.
  if (buffer_.capacity() > 2 * CALL_RECORD_HEADER_SIZE + 4096) {
    std::vector<uint8_t>().swap(buffer_);
  }
}

}  // namespace ipcpoke
