// CallReporter: a service host's side of call watching (docs/protocol.md, Watching calls).
//
// The manager starts a watch with a WATCH_CONTROL frame that brings a datagram socket and the
// object ids to report, and stops it with one that names the watch alone. For each call of a
// covered service the host sends one call record to each watch covering it, with MSG_DONTWAIT:
// a socket that cannot take the record now (its watcher does not read) costs the call one failed
// send, the record is dropped and counted, and the count goes out with the next record that
// is sent. A socket whose watcher is gone closes the watch at once, before any stop comes.
//
// Memory: one record buffer of at most MAX_CALL_RECORD bytes, reused, and per watch a socket and
// a bit per object id; at most MAX_HOST_WATCHES watches. Nothing is queued in the process: what a
// slow watcher has not read waits in the kernel, within the socket's send buffer.
//
// While no watch is open, active() is false and a call pays that one test.
//
// Thread-safety: none; it belongs to the thread that runs the host's event loop and its calls.
#ifndef IPCPOKE_SERVICE_CALL_REPORTER_H_
#define IPCPOKE_SERVICE_CALL_REPORTER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/string16.h"
#include "service/call_trace.h"
#include "wire/call_record.h"
#include "wire/frame.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

// As many as the manager opens at most (MAX_WATCHERS there); a host takes no more.
constexpr size_t MAX_HOST_WATCHES = 64;

class CallReporter {
 public:
  bool active() const { return !watches_.empty(); }
  // Whether a watch covers the service `id`.
  bool covers(uint32_t id) const;

  // Takes a WATCH_CONTROL frame and the descriptor that came with it. Ids at or past
  // `serviceCount` are no service of this host and are ignored. False for a frame that is not
  // one the manager sends (a protocol error).
  bool control(const Frame& frame, UniqueFd descriptor, size_t serviceCount);
  // Closes every watch: the manager connection that opened them is gone.
  void clear() { watches_.clear(); }

  // Reports one call of the service `id`, named `name`: the record as the call trace has it (its
  // whole request and reply sizes), and the request and reply bytes to capture from, of which
  // no watch takes more than MAX_SNAPLEN (wire/call_record.h), so a caller need keep no more.
  void report(uint32_t id, const String16& name, const CallRecord& call, uint32_t requestKind,
              const uint8_t* request, size_t requestSize, const uint8_t* reply, size_t replySize);

 private:
  struct Watch {
    uint32_t id = 0;
    UniqueFd socket;
    uint32_t snaplen = 0;
    std::vector<bool> services;  // by object id
    uint32_t dropped = 0;        // records not sent since the last that was
  };

  Watch* find(uint32_t id);

  std::vector<Watch> watches_;
  std::vector<uint8_t> buffer_;
  pid_t pid_ = 0;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_CALL_REPORTER_H_
