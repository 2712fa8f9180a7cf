// FakeManager: a stand-in for the manager daemon that answers each request as the test scripts
// it, for the faults the real manager never commits: a connection closed after a request, an
// error answer to a listing, answers that are malformed. Everything else (stopped managers, a
// lookup refused for want of descriptors) is shown with the real one.
//
// It listens on a socket path from a thread of its own, serves one connection at a time, decodes
// each request's name (none for a request without a payload, such as STATUS or MONITOR), and
// sends back whatever bytes the script answers, or closes the connection when it answers nothing.
//
// Ownership: the fake owns its socket, its connections and its thread; the destructor stops the
// thread and removes the socket file. The script runs on the fake's thread.
#ifndef IPCPOKE_TESTS_SUPPORT_FAKE_MANAGER_H_
#define IPCPOKE_TESTS_SUPPORT_FAKE_MANAGER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipcpoke/status.h"
#include "support/frame_bytes.h"
#include "wire/socket_io.h"

namespace ipcpoke::support {

struct FakeRequest {
  uint8_t kind = 0;     // the request's frame kind
  std::u16string name;  // the name looked up or waited for, or the last name a listing has
  bool isNull = false;  // a listing from its start
};

// The bytes to send back, or nothing to close the connection.
using FakeScript = std::function<std::optional<std::vector<uint8_t>>(const FakeRequest&)>;

class FakeManager {
 public:
  FakeManager(const std::string& socketPath, FakeScript script);
  ~FakeManager();
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  // False when the socket could not be made; the fake then serves nothing.
  bool listening() const { return listener_.valid(); }

 private:
  void serve();
  // Answers every request on `connection` until the peer or the script closes it.
  void serveConnection(UniqueFd connection);

  std::string socketPath_;
  FakeScript script_;
  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::thread thread_;
};

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_FAKE_MANAGER_H_
