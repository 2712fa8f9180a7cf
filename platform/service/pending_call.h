// PendingCall: one call a host has taken from a client and not yet answered, shared by the host's
// loop thread, the thread that runs the service's code and any ReplyHandle the service made of it.
// AnswerQueue: where answers given away from the loop thread wait for it.
//
// A call is answered exactly once, by whichever thread comes first: the answer is encoded as the
// whole reply frame on that thread, so the loop only appends bytes. An answer given while the loop
// thread itself runs the call (a host without workers) is taken by the loop when the service's
// code returns, with no wake-up; any other answer is posted to the host's AnswerQueue, whose
// eventfd wakes the loop. The queue outlives the host as long as any call holds it, and drops what
// is posted once the host has closed it, so an answer after the host has gone is simply lost.
//
// Thread-safety: everything below `mutex` is guarded by it; the fields above it are fixed when
// the loop thread makes the call. AnswerQueue is safe from any thread.
#ifndef IPCPOKE_SERVICE_PENDING_CALL_H_
#define IPCPOKE_SERVICE_PENDING_CALL_H_

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "service/call_trace.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

struct PendingCall;

namespace host {

class AnswerQueue {
 public:
  AnswerQueue();
  // The eventfd the loop watches; -1 when it could not be made.
  int fd() const { return event_.get(); }
  void post(std::shared_ptr<PendingCall> call);
  // Everything posted so far, in posting order; resets the eventfd.
  std::vector<std::shared_ptr<PendingCall>> take();
  // Drops what waits and everything posted later.
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<PendingCall>> answered_;
  bool closed_ = false;
  UniqueFd event_;
};

}  // namespace host

struct PendingCall : std::enable_shared_from_this<PendingCall> {
  // The connection the answer goes to: a descriptor and the serial that tells it from a later
  // connection on the same number.
  int fd = -1;
  uint64_t serial = 0;
  uint8_t replyKind = 0;
  bool interfaceQuery = false;
  CallerIdentity caller;
  std::shared_ptr<host::AnswerQueue> queue;
  // The call trace, when the host writes one, and the record for watchers, when one watches:
  // `record` is completed by whichever thread answers, and read by the loop once `ready`.
  bool tracing = false;
  String16 serviceName;
  CallRecord record;
  timespec started{};
  bool watched = false;
  uint32_t serviceId = 0;
  uint8_t requestKind = 0;
  std::vector<uint8_t> watchedRequest;
  std::vector<uint8_t> watchedReply;  // the reply's bytes, when the answer carries one
  // Set by deferReply() on the thread running the call, read there once the code returns.
  bool deferred = false;
  // The loop's own: the reply bytes charged to the connection while the answer waits behind
  // one not given yet.
  size_t chargedReply = 0;

  std::mutex mutex;
  bool answered = false;  // an answer is claimed
  bool ready = false;     // and `frame` holds it
  bool onLoop = false;    // the loop thread runs the call now and takes the answer itself
  std::vector<uint8_t> frame;

  // Answers `status`, with `reply` when the status is OK: OK, or ALREADY_EXISTS when the call was
  // answered before.
  status_t answer(status_t status, const Parcel* reply);
};

namespace host {

// Runs the service's code for `call` on this thread as the call's caller, and answers it unless
// the service deferred the answer. `payload` is the request's.
void runCall(const std::shared_ptr<PendingCall>& call, const sp<Service>& service, uint32_t code,
             const std::vector<uint8_t>& payload);

}  // namespace host
}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_PENDING_CALL_H_
