// ManagerLink: a service host's connection to the manager, and what the host keeps of its
// registrations on it.
//
// The connection keeps a FrameQueue of what goes out (REGISTER, STATUS and WATCH_CONTROL frames,
// appended one after another, so a batch of names leaves in few sends) and, in order, one entry
// per REGISTER still waiting for its reply, so registrations can be pipelined when the host
// reconnects to a restarted manager while CONNECT frames keep arriving in between. At most
// REGISTERS_IN_FLIGHT are unanswered at once; the rest wait in `unsent`. Each manager connection
// is numbered, so a client connection knows whether the names held now are held on the
// connection its CONNECT came on.
//
// Ownership: owns the connection and everything queued on it.
// Thread-safety: none; the host's loop thread (or the thread registering before run()).
#ifndef IPCPOKE_SERVICE_MANAGER_LINK_H_
#define IPCPOKE_SERVICE_MANAGER_LINK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "transport/frame_queue.h"
#include "transport/manager_connection.h"

namespace ipcpoke {
namespace host {

constexpr int RECONNECT_INTERVAL_MS = 100;
// How often a host started before its manager tries again, and when it says it is waiting.
constexpr int LATE_MANAGER_RETRY_MS = 50;
constexpr int LATE_MANAGER_NOTICE_MS = 1000;
// Reads of the manager connection one wake-up makes before the other connections get a turn.
constexpr int MANAGER_READS_PER_WAKE = 32;
// REGISTER requests sent and not yet answered, at most, whether for a batch or for the names
// registered anew after a manager restarts: their answers queued at the manager stay far below
// what it lets one connection leave unread.
constexpr size_t REGISTERS_IN_FLIGHT = 1024;

constexpr int64_t NOT_IN_BATCH = -1;

struct Registration {
  String16 name;
  uint32_t id;
};

struct ManagerLink {
  bool isConnected() const { return connection.isConnected(); }
  int fd() const { return connection.fd(); }
  // REGISTER requests sent and unanswered, or not yet sent.
  bool registering() const { return !awaiting.empty() || !unsent.empty(); }

  // `slot` is the request's place in the batch addServices() waits for, or NOT_IN_BATCH.
  void queueRegister(const String16& name, uint32_t id, int64_t slot);
  // Moves waiting REGISTER requests to the output while fewer than REGISTERS_IN_FLIGHT are
  // unanswered.
  void sendQueuedRegisters();
  void answerSlot(int64_t slot, status_t status);
  // The connection is gone: forgets what was queued and held on it, and answers every request
  // of the batch still waiting NOT_CONNECTED.
  void forget();

  ManagerConnection connection;
  FrameQueue out;
  uint32_t watched = 0;
  // Numbers each manager connection this host makes.
  uint64_t number = 0;
  // The names registered and to be registered anew on every new connection.
  std::vector<Registration> registrations;
  // The names the manager confirmed registering on the current connection, with their object
  // ids: what an INTERFACE_QUERY may be answered for.
  std::unordered_map<std::u16string, uint32_t> held;
  bool statusAwaited = false;  // the STATUS sent first on the connection is unanswered
  // One entry per REGISTER sent and not yet answered, in sending order: its batch slot and the
  // object id it registers.
  struct Awaited {
    int64_t slot;
    uint32_t id;
  };
  std::deque<Awaited> awaiting;
  struct Unsent {
    String16 name;
    uint32_t id;
    int64_t slot;
  };
  std::deque<Unsent> unsent;
  std::vector<status_t> batchStatus;  // the batch addServices() waits for
  size_t batchAnswered = 0;
  int64_t nextReconnectMs = 0;
};

}  // namespace host
}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_MANAGER_LINK_H_
