// CallPool: the worker threads of a host started with more than one thread.
//
// The loop thread hands each call to the strand of its client connection. A strand runs its
// calls one at a time, in order, so one connection's calls never overlap (a call that defers its
// answer ends its turn when its code returns); calls of different connections run at once on
// different workers.
//
// How the workers are shared out: strands with calls waiting queue under their caller's uid, and
// a free worker takes the next call from the uids in turn, one call per uid per turn, so a uid
// with many connections gets no more turns than a uid with one. A uid without reserved room (not
// root, not the host's own uid) holds at most `threads - 1` workers at once: however many calls
// it keeps running, one worker stays for the calls of other uids. Root and the host's own uid
// may take them all.
//
// Thread-safety: every member is safe from any thread. Destroying the pool drops the calls that
// wait and joins the workers, so it waits for the calls that run.
#ifndef IPCPOKE_SERVICE_CALL_POOL_H_
#define IPCPOKE_SERVICE_CALL_POOL_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipcpoke/ref_base.h"
#include "ipcpoke/service.h"
#include "service/pending_call.h"

namespace ipcpoke {
namespace host {

struct CallJob {
  std::shared_ptr<PendingCall> call;
  sp<Service> service;
  uint32_t code = 0;
  std::vector<uint8_t> payload;
};

class CallPool {
 public:
  struct Strand;

  CallPool(size_t threads, uid_t ownUid);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  size_t threads() const { return workers_.size(); }
  // The most workers calls of `uid` may hold at once.
  size_t shareOf(uid_t uid) const;

  std::shared_ptr<Strand> makeStrand(uid_t uid);
  void submit(const std::shared_ptr<Strand>& strand, CallJob job);
  // Drops the calls of `strand` that have not started; the one running finishes.
  void cancel(const std::shared_ptr<Strand>& strand);

 private:
  struct UidTurn {
    std::deque<std::shared_ptr<Strand>> ready;
    size_t running = 0;
  };

  void work();
  // The next strand a worker may run, taken from its uid's queue; null when none may run now.
  std::shared_ptr<Strand> takeNext();
  void makeReady(const std::shared_ptr<Strand>& strand);

  uid_t ownUid_;
  std::mutex mutex_;
  std::condition_variable wakeWorker_;
  bool stopping_ = false;
  std::unordered_map<uid_t, UidTurn> uids_;
  std::deque<uid_t> turns_;  // uids with a strand ready, each once, in the order they get a worker
  std::vector<std::thread> workers_;
};

}  // namespace host
}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_CALL_POOL_H_
