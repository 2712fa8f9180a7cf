// Watching calls: the transactions of services as they happen, reported by their hosts, and
// their capture as pcapng (docs/capture.md).
//
// A CallWatch is started over a ManagerSession (ManagerSession::watchCalls). The manager judges
// who may watch what: root every service, any other uid the services that uid registered. Each
// host of a watched service then sends one record per call straight to the watch's socket; the
// manager sees none of them. A watcher that does not keep up loses records, never slows a
// service: each record says how many of its host's records were dropped just before it.
//
// CaptureWriter turns calls and the manager's events into pcapng blocks, one link type of the
// user range (CAPTURE_LINK_TYPE) whose packets docs/capture.md describes, for Wireshark with
// contrib/wireshark/ipcpoke.lua.
//
// Ownership: a CallWatch owns its socket. Thread-safety: none; each object belongs to one thread.
#ifndef IPCPOKE_CALL_WATCH_H_
#define IPCPOKE_CALL_WATCH_H_

#include <cstdint>
#include <vector>

#include "ipcpoke/manager_session.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"

namespace ipcpoke {

// The most bytes of each request and of each reply a watch may capture.
constexpr uint32_t MAX_CALL_SNAPLEN = 65536;
// How long a watcher that reads as records come should pause after each batch it read. A host's
// send wakes a watcher sleeping on the socket, which costs the call a wake-up on the host's side;
// a watcher that pauses is asleep elsewhere most of the time, and the records of the pause are
// read in one batch. At this pause the socket's buffer holds the records of more than 100,000
// calls a second.
constexpr long CALL_WATCH_PAUSE_MS = 5;
// LINKTYPE_USER0: the link types of the user range are for private formats like this one.
constexpr uint16_t CAPTURE_LINK_TYPE = 147;

// One call, as the service's host saw it.
struct CallEvent {
  int64_t seconds = 0;  // wall clock when the host took the request
  int32_t nanoseconds = 0;
  int64_t durationNs = 0;  // until the reply was queued
  int32_t hostPid = 0;
  String16 service;
  // The method's name, when the service describes its interface; no host reports one yet.
  bool hasMethod = false;
  String16 method;
  uint32_t code = 0;
  status_t status = OK;
  bool interfaceQuery = false;  // came as an INTERFACE_QUERY for `service`, not a TRANSACTION
  uint32_t uid = 0;             // the caller, as the manager saw it look the service up
  uint32_t gid = 0;
  int32_t pid = 0;
  uint32_t requestBytes = 0;  // whole sizes
  uint32_t replyBytes = 0;
  uint32_t droppedBefore = 0;    // records of this host dropped just before this one
  std::vector<uint8_t> request;  // the first bytes, up to the snap length
  std::vector<uint8_t> reply;
};

class CallWatch {
 public:
  CallWatch();
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  bool isOpen() const;
  // The socket, to wait on; -1 when not open.
  int fd() const;
  // The next record that has arrived: OK, TIMED_OUT when none is waiting (it never waits),
  // NOT_CONNECTED when not open. Datagrams that are not records it knows are passed over.
  status_t next(CallEvent* call);
  void close();

 private:
  friend class ManagerSession;
  // Takes ownership of the socket the manager gave.
  void adopt(int socket);
  struct State;
  std::unique_ptr<State> state_;
};

// pcapng, block by block: begin() once, then a packet block or two per call and one per event.
class CaptureWriter {
 public:
  // The section header and the one interface: the first bytes of a file.
  static void appendBegin(std::vector<uint8_t>* out);
  // The request and the reply of `call`, as two packets: the reply's time is the request's plus
  // its duration.
  static void appendCall(const CallEvent& call, std::vector<uint8_t>* out);
  // One event of the manager, as the EVENT frame that carried it.
  static void appendEvent(const ManagerEventRecord& event, std::vector<uint8_t>* out);
};

}  // namespace ipcpoke

#endif  // IPCPOKE_CALL_WATCH_H_
