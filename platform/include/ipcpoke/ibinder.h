// IBinder: a strong handle to one service, through which a client sends it transactions.
//
// A handle is obtained from ServiceManager::findService and is held through sp<IBinder>. Each handle
// owns its own connection to the service; the connection closes when the last sp to the handle is
// dropped. sendTransaction() is synchronous: it writes the request, waits for the reply and
// answers only once the reply is complete or the call has failed; transactWithin() does the same
// under a time-out of its own. startTransaction() is its asynchronous form: it writes the request
// and returns, and another event loop watches replyDescriptor() and takes the answer with
// takeReply() when it is readable (or when replyWaitMs() has passed).
//
// watchDeath() tells the holder, once, on a thread of the client library, when the handle's
// connection has ended: the process behind it died or closed that connection (the host closes
// it too when it stops serving), or this side gave it up after a failed call (a time-out, a
// broken reply). The end is seen the moment the kernel reports the connection's hang-up; nothing
// is polled. A manager restart leaves established connections, and so the watch, alone.
//
// Thread-safety: one transaction at a time per handle: a sendTransaction() or transactWithin()
// while another transaction of the handle is under way (an asynchronous one included) waits for
// it to end; a startTransaction() then answers ALREADY_EXISTS. Different handles may be used on
// different threads at once. watchDeath() and unwatchDeath() may be called from any thread.
#ifndef IPCPOKE_IBINDER_H_
#define IPCPOKE_IBINDER_H_

#include <cstdint>
#include <functional>

#include "ipcpoke/ref_base.h"
#include "ipcpoke/status.h"

namespace ipcpoke {

class Parcel;

// The code every service answers with its interface name: the request is empty and the reply holds
// one String16. Packs '_', 'N', 'T', 'F' with the first character in the most significant byte.
constexpr uint32_t INTERFACE_NAME_QUERY = 0x5F4E5446;

// The code a service with a published definition answers with it: the request is empty and the
// reply holds the definition text (docs/interfaces.md) as one String16. A service without one
// answers UNKNOWN_TRANSACTION. Packs '_', 'D', 'E', 'F' like INTERFACE_NAME_QUERY; unlike it, the
// service's own code answers it (a generated stub does), not the host.
constexpr uint32_t INTERFACE_DEFINITION_QUERY = 0x5F444546;

// How long a transaction or a manager request may wait for its answer before it fails TIMED_OUT.
constexpr int DEFAULT_TIMEOUT_MS = 25000;

// Every method past sendTransaction() has a default for handles that are not connections (a
// handle made in-process answers its calls at once, has no descriptor and never dies), which the
// library's own handles override.
class IBinder : public RefBase {
 public:
  // Sends `data` under `code` and fills `reply` with the answer. Answers OK once `reply` holds the
  // complete reply. On failure answers a negative status (DEAD_OBJECT, TIMED_OUT, TOO_LARGE for a
  // request or reply over Parcel::MAX_SIZE, PROTOCOL_ERROR for a reply that breaks the protocol,
  // such as one carrying a descriptor or flags, or whatever the service answered, such as
  // UNKNOWN_TRANSACTION or BAD_INTERFACE) and leaves `reply` empty. No transaction flag is
  // defined: `flags` must be 0, and anything else answers BAD_VALUE before anything is sent.
  virtual status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) = 0;

  // As sendTransaction(), waiting at most `timeoutMs` (a negative value: the handle's own
  // time-out) for this call alone. A call that times out answers TIMED_OUT, and the handle's
  // connection is given up, as after any time-out.
  virtual status_t transactWithin(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags, int timeoutMs) {
    (void)timeoutMs;
    return sendTransaction(code, data, reply, flags);
  }

  // Writes the request and returns without waiting for the reply: OK, or the failures of
  // sendTransaction() that come before a reply (BAD_VALUE, TOO_LARGE, DEAD_OBJECT, TIMED_OUT when
  // even the request could not be written in time), or ALREADY_EXISTS while another transaction
  // of the handle is under way. `timeoutMs` (negative: the handle's own) bounds the whole call.
  virtual status_t startTransaction(uint32_t, const Parcel&, uint32_t, int) { return DEAD_OBJECT; }
  // The descriptor to watch for readability while a started transaction waits for its reply;
  // -1 when none waits. The handle owns it: watch it, never read, write or close it.
  virtual int replyDescriptor() const { return -1; }
  // Milliseconds until the started transaction's time-out (0 once it has passed), -1 when none
  // waits: the longest an event loop should sleep before calling takeReply() anyway.
  virtual int replyWaitMs() const { return -1; }
  // Takes what has arrived, without blocking. `*done` false: the reply is not complete yet, and
  // the answer is OK. `*done` true: the started transaction is over and the answer is its
  // status, as sendTransaction() would answer it, with `reply` filled on OK. BAD_VALUE with
  // `*done` true when no transaction was started.
  virtual status_t takeReply(Parcel* reply, bool* done) {
    (void)reply;
    *done = true;
    return BAD_VALUE;
  }

  // Calls `onDeath` once, on a thread of the client library, when the handle's connection ends
  // (see above); at once (on that thread) when it has ended already. Answers a watch number for
  // unwatchDeath(), or 0 when the library's thread could not be started. `onDeath` must not
  // block for long: it delays the death news of every other handle in the process.
  virtual uint64_t watchDeath(std::function<void()> onDeath) {
    (void)onDeath;
    return 0;
  }
  // Ends the watch: `onDeath` is not called afterwards, and unless unwatchDeath() is called from
  // within a death callback, a call of it under way has finished when this returns. False when
  // the watch had already ended (its callback was called) or never was.
  virtual bool unwatchDeath(uint64_t) { return false; }

 protected:
  ~IBinder() override = default;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_IBINDER_H_
