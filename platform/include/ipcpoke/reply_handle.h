// ReplyHandle: a call a service keeps to answer later, from any thread.
//
// Inside Service::onTransact a service may call deferReply(): the host then sends nothing when
// onTransact returns (its status and reply are ignored), and the call is answered when the handle
// is, exactly once. The next call on the same client connection may start meanwhile, but replies
// still leave in the order the calls came, so a deferred call holds back the replies behind it on
// its connection (and only there).
//
// A handle that is destroyed unanswered answers FAILED_TRANSACTION. A handle whose client has
// gone, or whose host has stopped serving or been destroyed, may still be answered: the answer
// is dropped, and nothing is leaked.
//
// Ownership: a handle owns the right to answer its call; it moves, it does not copy.
// Thread-safety: any thread may answer or destroy a handle, and handles of one host may be
// answered from several threads at once; one handle is used by one thread at a time.
#ifndef IPCPOKE_REPLY_HANDLE_H_
#define IPCPOKE_REPLY_HANDLE_H_

#include <sys/types.h>

#include <memory>

#include "ipcpoke/parcel.h"
#include "ipcpoke/status.h"

namespace ipcpoke {

struct CallerIdentity;
struct PendingCall;  // the host's record of the call, private to the service library

class ReplyHandle {
 public:
  // An empty handle: answering it answers BAD_VALUE.
  ReplyHandle() = default;
  ~ReplyHandle();
  ReplyHandle(ReplyHandle&& other) noexcept = default;
  // Answers the call this handle held, if unanswered, with FAILED_TRANSACTION first.
  ReplyHandle& operator=(ReplyHandle&& other) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  // Answers OK with `reply`. A reply over Parcel::MAX_SIZE or in error reaches the caller as
  // TOO_LARGE, as it would from onTransact. Answers OK the first time, ALREADY_EXISTS once the
  // call has been answered, BAD_VALUE for an empty handle.
  status_t reply(const Parcel& reply);
  // Answers the failure `status` with an empty reply (a positive or zero status is sent as
  // FAILED_TRANSACTION). The same answers as reply().
  status_t fail(status_t status);

  // True while the handle holds a call not yet answered.
  bool pending() const;
  // Who made the call: a copy of what callerIdentity() answered inside onTransact, valid on any
  // thread; the default CallerIdentity for an empty handle.
  CallerIdentity caller() const;

 private:
  friend ReplyHandle deferReply();
  explicit ReplyHandle(std::shared_ptr<PendingCall> call) : call_(std::move(call)) {}
  status_t answer(status_t status, const Parcel* reply);

  std::shared_ptr<PendingCall> call_;
};

// Takes the call this thread is handling for a later answer (see above). Valid inside
// Service::onTransact only, once per call: anywhere else, or a second time for the same call, it
// answers an empty handle. The interface-name query cannot be deferred.
ReplyHandle deferReply();

}  // namespace ipcpoke

#endif  // IPCPOKE_REPLY_HANDLE_H_
