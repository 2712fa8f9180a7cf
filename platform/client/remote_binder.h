// RemoteBinder: the client's handle to one service, over its own service connection.
//
// The handle owns the connection's descriptor, received from the manager on a lookup, and closes
// it when the last sp<> to the handle goes. Transactions are strictly one at a time: send the
// TRANSACTION frame, wait for its REPLY. Any failure that may leave the two ends out of step (a
// dead peer, a time-out, a frame that makes no sense) closes the connection, and every later call
// answers DEAD_OBJECT at once, so a reply meant for an abandoned call is never taken for the next.
//
// The socket keeps whatever blocking mode it came with; every send and receive asks for a
// non-blocking attempt and waits only when that would block, which keeps a round trip to two
// system calls when the service answers promptly. The wait for a reply is waitForReply's: a short
// watch of the socket before sleeping, since a prompt reply then costs no wake-up.
//
// A started (asynchronous) transaction holds the handle until takeReply() reports it over; a
// synchronous call from another thread meanwhile waits for that. Death watches live in the
// DeathWatcher; giving the connection up fires them, and the handle's end removes them.
//
// Thread-safety: IBinder's: one transaction at a time per handle, enforced by a lock.
#ifndef IPCPOKE_CLIENT_REMOTE_BINDER_H_
#define IPCPOKE_CLIENT_REMOTE_BINDER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "client/hung_hosts.h"
#include "ipcpoke/ibinder.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {

class Deadline;

class RemoteBinder : public IBinder {
 public:
  // Takes `connection` to a service of `host`; each transaction may wait `timeoutMs` for its
  // reply. A time-out marks the host hung for this process, an answer clears the mark.
  RemoteBinder(UniqueFd connection, int timeoutMs, HostKey host = HostKey());

  // Sends the interface-name query and waits at most `waitMs` for the answer: OK when the host
  // answered, the handle then being ready for use with its own time-out.
  status_t probe(int waitMs);

  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) override;
  status_t transactWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                          int timeoutMs) override;
  status_t startTransaction(uint32_t code, const Parcel& data, uint32_t flags,
                            int timeoutMs) override;
  int replyDescriptor() const override;
  int replyWaitMs() const override;
  status_t takeReply(Parcel* reply, bool* done) override;
  uint64_t watchDeath(std::function<void()> onDeath) override;
  bool unwatchDeath(uint64_t watch) override;

 private:
  ~RemoteBinder() override;

  // What every transaction checks before anything is sent.
  status_t checkRequest(const Parcel& data, uint32_t flags) const;
  status_t sendRequest(uint32_t code, const Parcel& data, uint32_t flags, const Deadline& deadline);
  // `wait` false: answers WOULD_BLOCK_STATUS at once when the reply is not complete.
  status_t receiveReply(Frame* frame, const Deadline& deadline, bool wait = true);
  // Turns the end of a call into its answer: fills `reply` or gives the connection up.
  status_t finish(status_t status, const Frame& frame, Parcel* reply);
  // Closes the connection and tells the death watches.
  void giveUp();
  // Takes the handle for one transaction, waiting for one under way.
  void acquire();
  void release();

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool busy_ = false;
  bool started_ = false;  // a started transaction waits for its reply
  int64_t startedDeadlineMs_ = 0;
  std::vector<uint64_t> deathWatches_;
  UniqueFd connection_;
  FrameDecoder decoder_{FrameRole::CLIENT};
  int timeoutMs_;
  HostKey host_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_CLIENT_REMOTE_BINDER_H_
