// Raw peers: connections to the manager and to service processes that a test drives byte by byte,
// to send what no well-behaved client would: bad frames, stray descriptors, or nothing at all.
//
// A raw service connection is obtained the real way, by a LOOKUP on a manager connection, so the
// service process under test took it through CONNECT like any other client's.
//
// Ownership: every function hands back a UniqueFd the caller owns; nothing is kept here.
// Thread-safety: stateless; one test thread.
#ifndef IPCPOKE_TESTS_SUPPORT_RAW_PEER_H_
#define IPCPOKE_TESTS_SUPPORT_RAW_PEER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "support/frame_bytes.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke::support {

// A blocking connection to the manager at `socketPath`; invalid when nobody listens.
UniqueFd connectToManager(const std::string& socketPath);

// Sends LOOKUP for `name` on the manager connection `manager` and answers the service connection
// that came with the reply; invalid when the name is not registered or the manager failed.
UniqueFd lookUpRaw(int manager, const std::u16string& name);

// Frames read off one connection with one decoder, so frames that share a read are all kept.
// Does not own `fd`, which must outlive the reader.
class FrameReader {
 public:
  FrameReader(int fd, FrameRole role) : fd_(fd), decoder_(role) {}

  // Reads until one whole frame is in, waiting a generous bound; a descriptor that came with the
  // bytes read lands in `descriptor` when that is not null.
  status_t next(Frame* frame, UniqueFd* descriptor = nullptr);

 private:
  int fd_;
  FrameDecoder decoder_;
};

// One frame read with a reader of its own: bytes read past that frame are lost, so it suits a
// peer that sends one frame and waits.
status_t receiveFrame(int fd, FrameRole role, Frame* frame, UniqueFd* descriptor);

// Sends all of `bytes`, with `copies` duplicates of `passFd` in one SCM_RIGHTS message on the
// first byte (none when copies is 0). False when the peer is gone before everything left.
bool sendWithDescriptors(int fd, const std::vector<uint8_t>& bytes, int passFd, int copies);

// True when the peer closes `fd` without sending a single byte first, within a generous bound.
bool closedWithoutAnswer(int fd);

// One round trip, to be sure the peer has dealt with everything that reached it before: a LOOKUP
// of a missing name to the manager, or the interface-name query to a service.
bool managerAnswers(int manager);
bool serviceAnswers(int service);

// A fresh manager connection, or a fresh service connection looked up on `lookups`, once one
// round trip on it has been answered; invalid otherwise.
UniqueFd answeringManagerConnection(const std::string& socketPath);
UniqueFd answeringServiceConnection(int lookups, const std::u16string& name);

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_RAW_PEER_H_
