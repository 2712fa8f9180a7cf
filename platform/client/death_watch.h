// DeathWatcher: the client library's one thread that tells handle holders their connection ended.
//
// Each watch holds a duplicate of the handle's connection in one epoll set, watched for the
// peer's hang-up only (EPOLLRDHUP; hang-ups and errors are always reported), so the thread sleeps
// until a peer goes and the news costs one wake-up. The duplicate never reads or writes; it is
// closed when the watch ends, so the connection still closes when its handle goes. A watch ends
// once: by the peer's hang-up, by fire() when the handle gives its connection up, or by unwatch().
//
// Thread-safety: every member may be called from any thread; callbacks run on the watcher's
// thread, one at a time. The watcher lives until the process exits.
#ifndef IPCPOKE_CLIENT_DEATH_WATCH_H_
#define IPCPOKE_CLIENT_DEATH_WATCH_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/unique_fd.h"

namespace ipcpoke {

class DeathWatcher {
 public:
  // The process's watcher, its thread started on first use; null when it could not be made.
  static DeathWatcher* instance();

  // Watches `connection` (duplicated) and calls `onDeath` once when its peer hangs up. Answers
  // the watch's number, or 0 when the descriptor could not be watched.
  uint64_t watch(int connection, std::function<void()> onDeath);
  // Calls `onDeath` soon on the watcher's thread, for a connection that has ended already.
  // Answers a watch number that has ended.
  uint64_t callSoon(std::function<void()> onDeath);
  // Calls the watch's callback now, on the watcher's thread, as if its peer had hung up.
  void fire(uint64_t watch);
  // Ends the watch without calling it; waits for a call of it under way unless called from one.
  // False when the watch had ended already.
  bool unwatch(uint64_t watch);

 private:
  struct Entry {
    UniqueFd fd;
    std::function<void()> onDeath;
  };

  DeathWatcher() = default;
  bool start();
  void run();
  // Takes the entry out and queues its call; false when it is not there.
  bool queueCall(uint64_t watch);

  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable callEnded_;
  // Whether the call of `watch` is queued or under way.
  bool pending(uint64_t watch) const;

  std::unordered_map<uint64_t, Entry> entries_;
  // Calls to make, in order, with their watch numbers.
  std::vector<std::pair<uint64_t, std::function<void()>>> due_;
  // The watch numbers of the calls the thread has taken and not all made yet, and how many of
  // them it has finished.
  std::vector<uint64_t> calling_;
  size_t called_ = 0;
  uint64_t nextWatch_ = 1;
  std::thread::id thread_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_CLIENT_DEATH_WATCH_H_
