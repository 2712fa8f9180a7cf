// CallWatch: reads the call records hosts send to a watch's socket (wire/call_record.h).
#include "ipcpoke/call_watch.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "wire/call_record.h"
#include "wire/frame.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

static_assert(MAX_CALL_SNAPLEN == MAX_SNAPLEN,
              "a watch asks for at most what a call record carries");

struct CallWatch::State {
  UniqueFd socket;
  // One datagram at most: a larger one is cut by the kernel and passed over.
  std::unique_ptr<uint8_t[]> buffer = std::make_unique<uint8_t[]>(MAX_CALL_RECORD + 1);
};

CallWatch::CallWatch() : state_(std::make_unique<State>()) {}
CallWatch::~CallWatch() = default;

bool CallWatch::isOpen() const { return state_->socket.valid(); }
int CallWatch::fd() const { return state_->socket.valid() ? state_->socket.get() : -1; }
void CallWatch::close() { state_->socket.reset(); }
void CallWatch::adopt(int socket) { state_->socket.reset(socket); }

status_t CallWatch::next(CallEvent* call) {
  if (!state_->socket.valid()) return NOT_CONNECTED;
  for (;;) {
    ssize_t size;
    do {
      size = recv(state_->socket.get(), state_->buffer.get(), MAX_CALL_RECORD + 1,
                  MSG_DONTWAIT | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size < 0) return TIMED_OUT;
    if (static_cast<size_t>(size) > MAX_CALL_RECORD) continue;
    CallRecordFields record;
    std::u16string service;
    std::u16string method;
    if (decodeCallRecord(state_->buffer.get(), static_cast<size_t>(size), &record, &service,
                         &method) != OK ||
        record.kind != CALL_RECORD_KIND) {
      continue;
    }
    call->seconds = static_cast<int64_t>(record.arrivalNs / 1000000000ull);
    call->nanoseconds = static_cast<int32_t>(record.arrivalNs % 1000000000ull);
    call->durationNs = static_cast<int64_t>(record.durationNs);
    call->hostPid = record.hostPid;
    call->service = String16(service.data(), service.size());
    call->hasMethod = record.hasMethod;
    call->method = String16(method.data(), method.size());
    call->code = record.code;
    call->status = record.status;
    call->interfaceQuery = record.requestKind == FRAME_INTERFACE_QUERY;
    call->uid = record.uid;
    call->gid = record.gid;
    call->pid = record.pid;
    call->requestBytes = record.requestBytes;
    call->replyBytes = record.replyBytes;
    call->droppedBefore = record.droppedBefore;
    call->request.assign(record.request, record.request + record.requestCaptured);
    call->reply.assign(record.reply, record.reply + record.replyCaptured);
    return OK;
  }
}

}  // namespace ipcpoke
