// ManagerConnection: one peer's stream connection to the manager daemon.
//
// It owns the socket (close-on-exec, non-blocking, so a stalled manager never blocks the caller
// past its time-out), the frame decoder for what the manager sends (FrameRole::MANAGER_CLIENT) and
// the descriptors that arrive with those frames. A descriptor is handed out only with a frame that
// carries one by protocol (CONNECT, and LOOKUP_REPLY with status 0). Such a frame without its
// descriptor, a descriptor on any other frame, more than one descriptor in a message that is not
// a batch of CONNECT frames (at most MAX_CONNECT_BATCH, one descriptor each), or a frame with
// flags set is a protocol error: the caller then closes the connection, and with it every
// descriptor that came.
//
// Clients use request(), one frame out and its one reply back. The service host, which must also
// accept CONNECT frames at any time, drives the lower-level calls (readAvailable, nextFrame) from
// its own event loop and queues its own output.
//
// Thread-safety: none; a connection belongs to one thread.
#ifndef IPCPOKE_TRANSPORT_MANAGER_CONNECTION_H_
#define IPCPOKE_TRANSPORT_MANAGER_CONNECTION_H_

#include <cstddef>
#include <cstdint>

#include "ipcpoke/status.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {

class Deadline;

class ManagerConnection {
 public:
  ManagerConnection() = default;
  ManagerConnection(const ManagerConnection&) = delete;
  ManagerConnection& operator=(const ManagerConnection&) = delete;

  // Connects to the Unix socket at `path`, retrying a full listen backlog until `timeoutMs` has
  // passed (0: one attempt). OK or NOT_CONNECTED, with `error`, when given, set to the errno of
  // the last attempt (ENAMETOOLONG for a path that does not fit). Drops any previous connection
  // first.
  status_t connectTo(const char* path, int timeoutMs, int* error = nullptr);
  bool isConnected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Closes the socket, forgets buffered bytes and closes every descriptor held.
  void disconnect();

  // Sends one frame and reads its one reply within the deadline. `descriptor` receives the
  // descriptor a LOOKUP_REPLY carries. OK (the reply kind matches the request), DEAD_OBJECT,
  // TIMED_OUT or PROTOCOL_ERROR; after any failure the connection is closed.
  status_t request(uint8_t kind, uint32_t arg, const uint8_t* payload, size_t length, Frame* reply,
                   UniqueFd* descriptor, const Deadline& deadline);

  // Sends a whole frame, waiting for room until the deadline.
  status_t sendFrame(uint8_t kind, uint32_t arg, const uint8_t* payload, size_t length,
                     const Deadline& deadline);
  // Sends frames already encoded one after another (appendFrame), in one write where the socket
  // takes them; a failure leaves the stream unusable, as for sendFrame.
  status_t sendFrames(const std::vector<uint8_t>& frames, const Deadline& deadline);

  // One read of whatever the socket holds: OK when bytes arrived, NOT_ENOUGH_DATA when nothing is
  // there yet, DEAD_OBJECT at end of stream or on a reset, PROTOCOL_ERROR for more than one
  // descriptor in one message.
  status_t readAvailable();
  // The next buffered frame and, when it carries one, its descriptor: OK, NOT_ENOUGH_DATA, or
  // PROTOCOL_ERROR for bytes that are not a frame the manager may send, or a descriptor missing
  // from or attached to the wrong frame.
  status_t nextFrame(Frame* frame, UniqueFd* descriptor);
  // Like nextFrame, but reads and waits until a frame is complete or the deadline passes.
  status_t readFrame(Frame* frame, UniqueFd* descriptor, const Deadline& deadline);
  // True when the frame the last nextFrame() answered carries a descriptor by protocol and the
  // kernel dropped it on the way in because this process was out of descriptors: the frame is
  // well formed, only its descriptor is missing.
  bool descriptorDropped() const { return descriptorDropped_; }

 private:
  // A descriptor with the stream offsets of the read it came with. Its frame starts inside them.
  // An invalid one marks a read whose descriptors the kernel could not (all) install here.
  struct ArrivedFd {
    UniqueFd fd;
    uint64_t begin = 0;
    uint64_t end = 0;
    bool batched = false;  // came with others in one message, so belongs to a CONNECT
  };
  // Two whole batches and a marker; more waiting means a peer sends descriptors nothing asked for.
  static constexpr size_t MAX_HELD_FDS = 2 * MAX_CONNECT_BATCH + 1;

  ArrivedFd& heldFront() { return held_[heldFirst_]; }
  void popHeld();

  UniqueFd fd_;
  FrameDecoder decoder_{FrameRole::MANAGER_CLIENT};
  uint64_t received_ = 0;    // stream bytes read so far
  uint64_t frameStart_ = 0;  // stream offset of the next frame nextFrame() answers
  // A ring, in the order the descriptors arrived.
  ArrivedFd held_[MAX_HELD_FDS];
  size_t heldFirst_ = 0;
  size_t heldCount_ = 0;
  bool descriptorDropped_ = false;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_MANAGER_CONNECTION_H_
