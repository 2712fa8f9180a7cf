// writeFrame: sends one whole frame on a client's socket before a deadline.
//
// The header and payload leave in one sendmsg where the socket takes them; a partial send resumes
// where it stopped, waiting for room until the deadline. A frame is either sent whole or the call
// fails: DEAD_OBJECT when the peer is gone, TIMED_OUT when the deadline passes. After a failure the
// stream may hold part of the frame, so the caller must drop the connection.
//
// Thread-safety: stateless; one writer per socket at a time.
#ifndef IPCPOKE_TRANSPORT_FRAME_WRITER_H_
#define IPCPOKE_TRANSPORT_FRAME_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "ipcpoke/status.h"
#include "wire/frame.h"

namespace ipcpoke {

class Deadline;

// `header.length` must equal `length`.
status_t writeFrame(int socket, const FrameHeader& header, const uint8_t* payload, size_t length,
                    const Deadline& deadline);

// Sends frames already encoded one after another (appendFrame), whole, with the same failures: so
// that many small requests cost one system call.
status_t writeFrames(int socket, const uint8_t* frames, size_t length, const Deadline& deadline);

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_FRAME_WRITER_H_
