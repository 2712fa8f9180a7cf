// IBinder: a strong handle to one service, through which a client sends it transactions.
//
// A handle is obtained from ServiceManager::findService and is held through sp<IBinder>. Each handle
// owns its own connection to the service; the connection closes when the last sp to the handle is
// dropped. A transaction is synchronous: sendTransaction() writes the request, waits for the reply
// and answers only once the reply is complete or the call has failed.
//
// Thread-safety: one transaction at a time per handle; callers on several threads need their own
// handles or their own lock.
#ifndef IPCPOKE_IBINDER_H_
#define IPCPOKE_IBINDER_H_

#include <cstdint>

#include "ipcpoke/ref_base.h"
#include "ipcpoke/status.h"

namespace ipcpoke {

class Parcel;

// The code every service answers with its interface name: the request is empty and the reply holds
// one String16. Packs '_', 'N', 'T', 'F' with the first character in the most significant byte.
constexpr uint32_t INTERFACE_NAME_QUERY = 0x5F4E5446;

// The code a service with a published definition answers with it: the request is empty and the
// reply holds the definition text (docs/interfaces.md) as one String16. A service without one
// answers UNKNOWN_TRANSACTION. Packs '_', 'D', 'E', 'F' like INTERFACE_NAME_QUERY; unlike it, the
// service's own code answers it (a generated stub does), not the host.
constexpr uint32_t INTERFACE_DEFINITION_QUERY = 0x5F444546;

// How long a transaction or a manager request may wait for its answer before it fails TIMED_OUT.
constexpr int DEFAULT_TIMEOUT_MS = 25000;

class IBinder : public RefBase {
 public:
  // Sends `data` under `code` and fills `reply` with the answer. Answers OK once `reply` holds the
  // complete reply. On failure answers a negative status (DEAD_OBJECT, TIMED_OUT, TOO_LARGE for a
  // request or reply over Parcel::MAX_SIZE, PROTOCOL_ERROR for a reply that breaks the protocol,
  // such as one carrying a descriptor or flags, or whatever the service answered, such as
  // UNKNOWN_TRANSACTION or BAD_INTERFACE) and leaves `reply` empty. No transaction flag is
  // defined: `flags` must be 0, and anything else answers BAD_VALUE before anything is sent.
  virtual status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) = 0;

 protected:
  ~IBinder() override = default;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_IBINDER_H_
