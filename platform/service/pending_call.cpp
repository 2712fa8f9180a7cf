// Answering calls once, from whichever thread: the pending call, the queue that takes answers to
// the loop thread, ReplyHandle and deferReply().
#include "service/pending_call.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/descriptor_limit.h"
#include "ipcpoke/reply_handle.h"
#include "service/caller_scope.h"
#include "wire/call_record.h"
#include "wire/frame.h"

namespace ipcpoke {
namespace host {

namespace {

// The call this thread runs now, for deferReply().
thread_local const std::shared_ptr<PendingCall>* currentCall = nullptr;

class CurrentCallScope {
 public:
  explicit CurrentCallScope(const std::shared_ptr<PendingCall>& call) : previous_(currentCall) {
    currentCall = &call;
  }
  ~CurrentCallScope() { currentCall = previous_; }
  CurrentCallScope(const CurrentCallScope&) = delete;
  CurrentCallScope& operator=(const CurrentCallScope&) = delete;

 private:
  const std::shared_ptr<PendingCall>* previous_;
};

}  // namespace

AnswerQueue::AnswerQueue()
    : event_(moveAboveStandardStreams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

void AnswerQueue::post(std::shared_ptr<PendingCall> call) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    wake = answered_.empty();
    answered_.push_back(std::move(call));
  }
  // One wake-up per batch: the loop takes everything posted before it reads.
  if (wake && event_.valid()) {
    uint64_t one = 1;
    ssize_t ignored = write(event_.get(), &one, sizeof(one));
    (void)ignored;
  }
}

std::vector<std::shared_ptr<PendingCall>> AnswerQueue::take() {
  uint64_t ignored;
  ssize_t drained = read(event_.get(), &ignored, sizeof(ignored));
  (void)drained;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<PendingCall>> answered;
  answered.swap(answered_);
  return answered;
}

void AnswerQueue::close() {
  std::vector<std::shared_ptr<PendingCall>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  // Destroyed outside nothing: a pending call holds no lock of this queue.
  dropped.swap(answered_);
}

}  // namespace host

status_t PendingCall::answer(status_t status, const Parcel* reply) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (answered) return ALREADY_EXISTS;
    answered = true;
  }
  if (status == OK &&
      (reply == nullptr || reply->errorCheck() != OK || reply->dataSize() > Parcel::MAX_SIZE)) {
    status = TOO_LARGE;
  }
  // Statuses on the wire are negative; a positive one from a service still means failure.
  if (status > 0) status = FAILED_TRANSACTION;
  bool carriesReply = status == OK;
  std::vector<uint8_t> bytes;
  appendFrame(&bytes, replyKind, 0, static_cast<uint32_t>(status),
              carriesReply ? reply->data() : nullptr, carriesReply ? reply->dataSize() : 0);
  if (tracing || watched) {
    // Only this thread touches the record until `ready` is set below.
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    record.durationNs =
        (ended.tv_sec - started.tv_sec) * 1000000000LL + (ended.tv_nsec - started.tv_nsec);
    record.replyBytes = carriesReply ? reply->dataSize() : 0;
    record.status = status;
    if (tracing) writeCallTrace(serviceName, record);
    if (watched && carriesReply) {
      // As for the request: no watch captures more than a snap length.
      size_t kept = std::min<size_t>(reply->dataSize(), MAX_SNAPLEN);
      watchedReply.assign(reply->data(), reply->data() + kept);
    }
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    frame = std::move(bytes);
    ready = true;
    post = !onLoop;
  }
  if (post && queue != nullptr) queue->post(shared_from_this());
  return OK;
}

namespace host {

void runCall(const std::shared_ptr<PendingCall>& call, const sp<Service>& service, uint32_t code,
             const std::vector<uint8_t>& payload) {
  Parcel reply;
  status_t status;
  CallerScope scope(call->caller);
  CurrentCallScope current(call);
  // An exception from a service's own code ends that call, not the host and its other clients.
  try {
    if (call->interfaceQuery) {
      status = service->onInterfaceQuery(&reply);
    } else {
      Parcel data;
      data.setData(payload.data(), payload.size());
      status = service->onTransact(code, data, &reply, 0);
    }
  } catch (...) {
    reply.freeData();
    status = FAILED_TRANSACTION;
  }
  if (!call->deferred) call->answer(status, &reply);
}

}  // namespace host

ReplyHandle::~ReplyHandle() {
  if (call_ != nullptr) call_->answer(FAILED_TRANSACTION, nullptr);
}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    if (call_ != nullptr) call_->answer(FAILED_TRANSACTION, nullptr);
    call_ = std::move(other.call_);
  }
  return *this;
}

status_t ReplyHandle::answer(status_t status, const Parcel* reply) {
  if (call_ == nullptr) return BAD_VALUE;
  return call_->answer(status, reply);
}

status_t ReplyHandle::reply(const Parcel& reply) { return answer(OK, &reply); }

status_t ReplyHandle::fail(status_t status) {
  return answer(status == OK ? FAILED_TRANSACTION : status, nullptr);
}

bool ReplyHandle::pending() const {
  if (call_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(call_->mutex);
  return !call_->answered;
}

CallerIdentity ReplyHandle::caller() const {
  return call_ != nullptr ? call_->caller : CallerIdentity();
}

ReplyHandle deferReply() {
  using host::currentCall;
  if (currentCall == nullptr || (*currentCall)->deferred || (*currentCall)->interfaceQuery) {
    return ReplyHandle();
  }
  (*currentCall)->deferred = true;
  return ReplyHandle(*currentCall);
}

}  // namespace ipcpoke
