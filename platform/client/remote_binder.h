// RemoteBinder: the client's handle to one service, over its own service connection.
//
// The handle owns the connection's descriptor, received from the manager on a lookup, and closes
// it when the last sp<> to the handle goes. Transactions are strictly one at a time: send the
// TRANSACTION frame, wait for its REPLY. Any failure that may leave the two ends out of step (a
// dead peer, a time-out, a frame that makes no sense) closes the connection, and every later call
// answers DEAD_OBJECT at once, so a reply meant for an abandoned call is never taken for the next.
//
// The socket keeps whatever blocking mode it came with; every send and receive asks for a
// non-blocking attempt and waits only when that would block, which keeps a round trip to two
// system calls when the service answers promptly. The wait for a reply is waitForReply's: a short
// watch of the socket before sleeping, since a prompt reply then costs no wake-up.
//
// Thread-safety: none beyond IBinder's: one transaction at a time per handle.
#ifndef IPCPOKE_CLIENT_REMOTE_BINDER_H_
#define IPCPOKE_CLIENT_REMOTE_BINDER_H_

#include <cstdint>

#include "client/hung_hosts.h"
#include "ipcpoke/ibinder.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {

class Deadline;

class RemoteBinder : public IBinder {
 public:
  // Takes `connection` to a service of `host`; each transaction may wait `timeoutMs` for its
  // reply. A time-out marks the host hung for this process, an answer clears the mark.
  RemoteBinder(UniqueFd connection, int timeoutMs, HostKey host = HostKey());

  // Sends the interface-name query and waits at most `waitMs` for the answer: OK when the host
  // answered, the handle then being ready for use with its own time-out.
  status_t probe(int waitMs);

  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) override;

 private:
  ~RemoteBinder() override = default;

  status_t sendRequest(uint32_t code, const Parcel& data, uint32_t flags, const Deadline& deadline);
  status_t receiveReply(Frame* frame, const Deadline& deadline);

  UniqueFd connection_;
  FrameDecoder decoder_{FrameRole::CLIENT};
  int timeoutMs_;
  HostKey host_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_CLIENT_REMOTE_BINDER_H_
