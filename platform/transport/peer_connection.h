// PeerConnection: one peer's stream socket as a daemon serves it.
//
// It holds what every daemon keeps for a peer it did not choose and cannot trust: the socket, a
// bounded FrameDecoder for what the peer sends, a FrameQueue of what goes back (descriptors
// included), where the peer stands with its stall clocks, whether it has finished sending
// (half-close: its replies still go out before the connection closes), the epoll events watched
// for it, and the descriptors sent to it and maybe not read yet.
//
// receive() is the one read of a peer: it takes what the socket holds into the decoder and says
// what happened, so every daemon reads a peer alike; what each outcome costs the peer (dropped,
// closed, its names gone) is the daemon's to decide.
//
// Ownership: owns the socket and everything queued. Thread-safety: none; one event loop.
#ifndef IPCPOKE_TRANSPORT_PEER_CONNECTION_H_
#define IPCPOKE_TRANSPORT_PEER_CONNECTION_H_

#include <cstddef>
#include <cstdint>

#include "transport/frame_queue.h"
#include "transport/stall_clocks.h"
#include "wire/frame.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

enum class Received {
  BYTES,            // bytes arrived and are in the decoder
  NOTHING,          // nothing there now
  END,              // the peer finished sending, between frames
  END_MID_FRAME,    // the peer finished sending in the middle of a frame
  RESET,            // the peer reset the connection
  FAILED,           // the read failed otherwise
  DESCRIPTOR,       // the peer sent a descriptor, which no daemon takes; it is closed already
  BUFFER_EXHAUSTED, // the decoder has no room (cannot happen with its bounds; a fault if it does)
};

class PeerConnection {
 public:
  PeerConnection(UniqueFd fd, FrameRole role) : fd_(std::move(fd)), decoder_(role) {}
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  int fd() const { return fd_.get(); }
  bool isOpen() const { return fd_.valid(); }
  FrameDecoder& decoder() { return decoder_; }
  const FrameDecoder& decoder() const { return decoder_; }
  FrameQueue& out() { return out_; }
  const FrameQueue& out() const { return out_; }
  StallState& stall() { return stall_; }
  const StallState& stall() const { return stall_; }

  // One read. `flags` are added to recvmsg's (MSG_DONTWAIT for a socket left blocking).
  // With BYTES, `*received` holds how many came and `*room` how many would have fit, so a caller
  // can tell a read that emptied the socket (fewer than the room) from one that may have left more.
  Received receive(size_t* received, size_t* room, int flags = 0);

  // The peer finished sending: only its replies are left to write.
  bool readClosed() const { return readClosed_; }
  void closeRead() { readClosed_ = true; }

  // The epoll events asked for now.
  uint32_t watched() const { return watched_; }
  void setWatched(uint32_t events) { watched_ = events; }

  // Descriptors sent and maybe not read yet by the peer.
  size_t inFlightFds() const { return inFlightFds_; }
  void noteSent(size_t descriptors) { inFlightFds_ += descriptors; }
  // Answers how many of the in-flight descriptors the peer is now known to have taken: all of them
  // once the kernel says it has read everything sent to it (SIOCOUTQ), else none.
  size_t settleInFlight();

  // Closes the socket and forgets what was queued.
  void close();

 private:
  UniqueFd fd_;
  FrameDecoder decoder_;
  FrameQueue out_;
  StallState stall_;
  uint32_t watched_ = 0;
  size_t inFlightFds_ = 0;
  bool readClosed_ = false;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_PEER_CONNECTION_H_
