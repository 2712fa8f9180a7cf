// The host's worker threads and how calls are shared out among them (see call_pool.h).
#include "service/call_pool.h"

#include <algorithm>
#include <utility>

namespace ipcpoke {
namespace host {

struct CallPool::Strand {
  uid_t uid = 0;
  std::deque<CallJob> jobs;
  bool queued = false;   // in its uid's ready queue
  bool running = false;  // a worker runs its front job
};

CallPool::CallPool(size_t threads, uid_t ownUid) : ownUid_(ownUid) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

CallPool::~CallPool() {
  std::vector<CallJob> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& entry : uids_) {
      for (const std::shared_ptr<Strand>& strand : entry.second.ready) {
        for (CallJob& job : strand->jobs) dropped.push_back(std::move(job));
        strand->jobs.clear();
      }
    }
    uids_.clear();
    turns_.clear();
  }
  wakeWorker_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

size_t CallPool::shareOf(uid_t uid) const {
  size_t all = workers_.size();
  if (uid == 0 || uid == ownUid_ || all < 2) return all;
  return all - 1;
}

std::shared_ptr<CallPool::Strand> CallPool::makeStrand(uid_t uid) {
  auto strand = std::make_shared<Strand>();
  strand->uid = uid;
  return strand;
}

void CallPool::makeReady(const std::shared_ptr<Strand>& strand) {
  strand->queued = true;
  UidTurn& turn = uids_[strand->uid];
  if (turn.ready.empty()) turns_.push_back(strand->uid);
  turn.ready.push_back(strand);
}

void CallPool::submit(const std::shared_ptr<Strand>& strand, CallJob job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    strand->jobs.push_back(std::move(job));
    if (strand->running || strand->queued) return;
    makeReady(strand);
  }
  wakeWorker_.notify_one();
}

void CallPool::cancel(const std::shared_ptr<Strand>& strand) {
  std::deque<CallJob> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  if (strand->running) {
    // The running job stays at the front until its worker takes it off.
    while (strand->jobs.size() > 1) {
      dropped.push_back(std::move(strand->jobs.back()));
      strand->jobs.pop_back();
    }
    return;
  }
  dropped.swap(strand->jobs);
  if (!strand->queued) return;
  strand->queued = false;
  auto found = uids_.find(strand->uid);
  if (found == uids_.end()) return;
  std::deque<std::shared_ptr<Strand>>& ready = found->second.ready;
  ready.erase(std::remove(ready.begin(), ready.end(), strand), ready.end());
  if (ready.empty()) {
    turns_.erase(std::remove(turns_.begin(), turns_.end(), strand->uid), turns_.end());
    if (found->second.running == 0) uids_.erase(found);
  }
}

std::shared_ptr<CallPool::Strand> CallPool::takeNext() {
  for (size_t i = 0; i < turns_.size(); ++i) {
    uid_t uid = turns_[i];
    UidTurn& turn = uids_[uid];
    if (turn.running >= shareOf(uid)) continue;
    std::shared_ptr<Strand> strand = std::move(turn.ready.front());
    turn.ready.pop_front();
    turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(i));
    // Back of the line: the other uids waiting get their turn first.
    if (!turn.ready.empty()) turns_.push_back(uid);
    ++turn.running;
    strand->queued = false;
    strand->running = true;
    return strand;
  }
  return nullptr;
}

void CallPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::shared_ptr<Strand> strand;
    wakeWorker_.wait(lock, [&] { return stopping_ || (strand = takeNext()) != nullptr; });
    if (stopping_ && strand == nullptr) return;
    CallJob& job = strand->jobs.front();
    lock.unlock();
    runCall(job.call, job.service, job.code, job.payload);
    lock.lock();
    // Taken off under the lock, and destroyed with it held: a job holds no lock of the pool.
    strand->jobs.pop_front();
    strand->running = false;
    auto found = uids_.find(strand->uid);
    bool freed = false;
    if (found != uids_.end()) {
      // A uid at its share may run again now.
      freed = found->second.running-- >= shareOf(strand->uid);
      if (!stopping_ && !strand->jobs.empty()) makeReady(strand);
      if (found->second.running == 0 && found->second.ready.empty()) uids_.erase(found);
    }
    if (freed) wakeWorker_.notify_one();
    if (stopping_) strand->jobs.clear();
  }
}

}  // namespace host
}  // namespace ipcpoke
