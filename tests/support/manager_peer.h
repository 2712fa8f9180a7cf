// ManagerPeer: one connection to a manager, real or in-process, spoken to frame by frame, for
// tests that must send what the client library never would or see each frame that comes back.
//
// The helpers beside it wait for what a manager learns asynchronously (a closed connection, a
// freed slot); the frames and payloads such a test sends are built by frame_bytes.h.
//
// Ownership: a ManagerPeer owns its socket and the descriptors that came on it.
// Thread-safety: none; one test thread per peer.
#ifndef IPCPOKE_TESTS_SUPPORT_MANAGER_PEER_H_
#define IPCPOKE_TESTS_SUPPORT_MANAGER_PEER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ipcpoke/status.h"
#include "support/frame_bytes.h"
#include "wire/frame.h"
#include "wire/unique_fd.h"

namespace ipcpoke::support {

class ManagerPeer {
 public:
  // Connects to `path`, a socket path or an abstract "@name"; see connected().
  explicit ManagerPeer(const std::string& path);

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // Sends all of `bytes`, with `passFd` on the first byte when it is not -1.
  bool sendBytes(const std::vector<uint8_t>& bytes, int passFd = -1);
  bool send(uint8_t kind, uint32_t arg, const std::vector<uint8_t>& payload, int passFd = -1);

  // The next frame; a descriptor that came for it lands in `fd`. DEAD_OBJECT once the manager
  // closed the connection, TIMED_OUT when nothing came within a generous bound.
  status_t receive(Frame* frame, UniqueFd* fd = nullptr);

  // Sends one request and answers the status of its reply, or a transport failure. CONNECT
  // frames that come before the reply are counted for awaitConnects().
  status_t request(uint8_t kind, uint32_t arg, const std::vector<uint8_t>& payload,
                   Frame* reply = nullptr, UniqueFd* fd = nullptr);
  status_t registerName(const std::u16string& name, uint32_t objectId = 1);
  status_t lookup(const std::u16string& name, UniqueFd* fd = nullptr);

  // True when the manager closed this connection: every byte still queued is read and dropped.
  bool droppedByManager();

  // Waits for `count` CONNECT frames, counting those request() already passed over.
  status_t awaitConnects(size_t count);

 private:
  UniqueFd fd_;
  FrameDecoder decoder_{FrameRole::MANAGER_CLIENT};
  std::deque<UniqueFd> fds_;
  size_t connectsSkipped_ = 0;
};

// Connects and asks for a name that is not there until the manager serves the new peer: it
// learns of closed connections asynchronously, so a slot freed by a close is free a bit later.
bool servedEventually(const std::string& path);

// Looks a name up until the manager has seen its registrant go, and answers the last status.
status_t lookupUntilGone(ManagerPeer* client, const std::u16string& name);

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_MANAGER_PEER_H_
