// OutputQueue: bytes waiting to go out on a non-blocking socket whose peer reads when it likes.
//
// Frames are encoded straight into `bytes` (appendFrame), so many replies leave in one send, and
// flush() writes what the socket takes now and keeps the rest for the next time it is writable.
// Sent bytes stay at the front until the queue empties or they pass COMPACT_THRESHOLD, so a
// steady trickle does not move the buffer on every send; an emptied queue gives a large buffer
// back, so a peer that once took a large reply costs no more than a fresh one afterwards.
//
// No descriptor travels in it: the manager's queue, whose frames each may carry one, keeps a
// frame per entry instead.
//
// Ownership: owns its bytes; the socket is the caller's.
// Thread-safety: none; one thread per queue.
#ifndef IPCPOKE_TRANSPORT_OUTPUT_QUEUE_H_
#define IPCPOKE_TRANSPORT_OUTPUT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipcpoke {

struct OutputQueue {
  // Sent output kept at the front before it is compacted away, and the capacity past which an
  // emptied queue frees its buffer.
  static constexpr size_t COMPACT_THRESHOLD = 64 * 1024;

  std::vector<uint8_t> bytes;  // bytes[sent..] are still to go
  size_t sent = 0;

  bool pending() const { return sent < bytes.size(); }
  size_t size() const { return bytes.size() - sent; }
  void clear();
  // Writes what `socket` takes now, without blocking. False when the peer is gone.
  bool flush(int socket);
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_OUTPUT_QUEUE_H_
