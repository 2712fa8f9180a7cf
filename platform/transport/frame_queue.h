// FrameQueue: the frames waiting to go out on a daemon's non-blocking connection to a peer that
// reads when it likes, each frame with the descriptor it may carry.
//
// A frame is an entry of its own (push) or, for a daemon that keeps no account per frame, may be
// encoded onto the end of the last entry (appendFrame), so many small replies cost one buffer.
// flush() writes what the socket takes now and keeps the rest for the next time it is writable:
// - frames without a descriptor go out together, up to MAX_FRAMES_PER_SEND in one sendmsg;
// - a frame with a descriptor starts a message of its own, the descriptor riding on its first
//   byte (so the receiver finds the frame it belongs to starting in the read it came with);
//   CONNECT frames waiting one after another leave together, up to MAX_CONNECT_BATCH with all
//   their descriptors, so a service host takes them with one read and one wake-up;
// - a descriptor the kernel will not pass (too many in flight for this process's user, or no
//   room for it) is no fault of the peer's: sendmsg sent nothing, a batch is then sent a frame at
//   a time, and flush() stops with DESCRIPTOR_REFUSED at the one frame concerned, for the owner to
//   rewrite or drop (dropFront, clearFrontDescriptor) before it flushes again.
// An entry goes, and its room with it, once it is sent whole; an entry still being sent is
// compacted once COMPACT_THRESHOLD of it has gone, so a steady trickle does not move it on every
// send, and a peer that once took a large reply costs no more than a fresh one afterwards.
//
// What each entry was charged (push's `charged`) is the owner's accounting; the queue hands it
// back in the FlushReport as entries go.
//
// Ownership: owns its frames and their descriptors; the socket is the caller's.
// Thread-safety: none; one thread per queue.
#ifndef IPCPOKE_TRANSPORT_FRAME_QUEUE_H_
#define IPCPOKE_TRANSPORT_FRAME_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "wire/unique_fd.h"

namespace ipcpoke {

class FrameQueue {
 public:
  static constexpr size_t COMPACT_THRESHOLD = 64 * 1024;
  static constexpr size_t MAX_FRAMES_PER_SEND = 64;

  struct Entry {
    std::vector<uint8_t> bytes;  // one frame, or frames appended one after another
    size_t sent = 0;
    UniqueFd fd;         // rides on the first byte, then is closed
    // The owner charged the descriptor to someone other than this queue's peer (the manager
    // charges the service's end of a connection to the client that looked the service up).
    bool fdChargedElsewhere = false;
    size_t charged = 0;  // what the owner charged for it
  };

  // What a flush() did, for the owner's accounts.
  struct FlushReport {
    size_t descriptorsSent = 0;  // now in flight to the peer
    size_t elsewhereSent = 0;    // of them, those charged elsewhere
    size_t chargeReleased = 0;   // the `charged` of the entries that went whole
    size_t bytesFreed = 0;       // the capacity of their buffers
    int refusedError = 0;        // with DESCRIPTOR_REFUSED: why the kernel refused
  };

  enum class FlushResult {
    SENT_WHAT_FITS,       // everything the socket took now; empty() says whether all went
    PEER_GONE,            // the peer reset or closed: the connection is to be dropped
    DESCRIPTOR_REFUSED,   // the front entry's descriptor cannot be passed (see above)
  };

  bool empty() const { return entries_.empty(); }
  size_t entries() const { return entries_.size(); }
  // Bytes not yet sent, and the descriptors not yet sent.
  size_t pendingBytes() const { return pendingBytes_; }
  size_t queuedFds() const { return queuedFds_; }
  // Of those, the ones charged elsewhere.
  size_t queuedElsewhereFds() const { return queuedElsewhereFds_; }
  // The capacity of every entry's buffer: what the queue holds of memory for its bytes.
  size_t heldBytes() const { return heldBytes_; }

  // Queues `bytes` (one encoded frame) as an entry of its own with the descriptor it carries.
  void push(std::vector<uint8_t> bytes, UniqueFd fd, size_t charged,
            bool fdChargedElsewhere = false);
  // Encodes a frame without descriptor (wire/frame.h appendFrame) onto the end of the last entry
  // when that carries no descriptor that is yet to go, and as an entry of its own otherwise.
  void appendFrame(uint8_t kind, uint32_t arg, const uint8_t* payload, size_t length);

  // `flags` are added to sendmsg's (MSG_DONTWAIT for a socket left blocking, which then never
  // blocks the flush).
  FlushResult flush(int socket, FlushReport* report, int flags = 0);

  // The front entry, and what the owner may do with it after DESCRIPTOR_REFUSED.
  Entry& front() { return entries_.front(); }
  // Takes the front entry away unsent, handing back its charge in `report`.
  void dropFront(FlushReport* report);
  // Closes the front entry's descriptor, which then is no longer counted as queued.
  void clearFrontDescriptor();
  // Replaces the front entry's bytes (nothing of them sent yet), with a new charge; answers the
  // old one.
  size_t replaceFront(std::vector<uint8_t> bytes, size_t charged);

  // Drops every frame and descriptor.
  void clear();

 private:
  void popSent(FlushReport* report);
  // Closes the entry's descriptor, if it still has one, and takes it out of the counts.
  void forgetDescriptor(Entry* entry);

  std::deque<Entry> entries_;
  size_t pendingBytes_ = 0;
  size_t queuedFds_ = 0;
  size_t queuedElsewhereFds_ = 0;
  size_t heldBytes_ = 0;
  // After the kernel refused a batch's descriptors, each frame goes alone until the queue has
  // sent all it could, so that the refusal falls on the one frame it concerns.
  bool alone_ = false;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_FRAME_QUEUE_H_
