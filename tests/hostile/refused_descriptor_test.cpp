// Descriptors the kernel refuses to pass. A process without CAP_SYS_RESOURCE may have no more
// descriptors in flight (sent over Unix sockets and not yet received by anyone) than its
// descriptor limit; past that every sendmsg carrying one fails ETOOMANYREFS, whichever connection
// it is written to. A root client that looks a name up again and again and never reads the
// answers leaves every one of them in flight, and so makes an unprivileged manager hit that bound
// on its own. Each lookup the kernel refuses must fail alone: the careless client is answered
// LIMIT_REACHED, and the registrant, whose CONNECT frame is refused the same way, keeps its
// connection and its names instead of losing them and registering them again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "support/raw_peer.h"
#include "ipcpoke/ibinder.h"
#include "wire/frame.h"
#include "wire/little_endian.h"
#include "transport/socket_wait.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::hostile {
namespace {

using namespace ::ipcpoke::support;

using harness::PrivateSystem;
using harness::ProcessResult;

const char* const SETPRIV = "/usr/bin/setpriv";
const char* const PRLIMIT = "/usr/bin/prlimit";
// The manager's descriptor limit, soft and hard: the kernel's bound on what it may have in flight.
constexpr size_t DESCRIPTOR_LIMIT = 64;
// Lookups past the point where every further descriptor is refused, each to be answered.
constexpr size_t REFUSED_LOOKUPS = 16;
// Only turns a manager that never answers into a failure; nothing is measured against it.
constexpr int64_t ANSWER_DEADLINE_MS = harness::STARTUP_DEADLINE_MS;

// The registrant a lookup answer names: the host's pid and the manager's number for its
// connection. A registrant that lost its connection and registered again has a new number.
struct Host {
  uint32_t pid = 0;
  uint32_t connection = 0;
  bool operator==(const Host& other) const {
    return pid == other.pid && connection == other.connection;
  }
};

Host hostOf(const Frame& reply) {
  Host host;
  if (reply.payload.size() == LOOKUP_HOST_SIZE) {
    host.pid = loadLe32(reply.payload.data());
    host.connection = loadLe32(reply.payload.data() + 4);
  }
  return host;
}

// Looks `name` up on a fresh manager connection, reading the answer; the service connection that
// came with it closes with the call.
Host lookUpHost(const std::string& socketPath, const std::u16string& name) {
  UniqueFd manager = connectToManager(socketPath);
  Frame reply;
  UniqueFd service;
  if (!manager.valid() ||
      !sendWithDescriptors(manager.get(), frameOf(FRAME_LOOKUP, 0, string16Payload(name)), -1, 0) ||
      receiveFrame(manager.get(), FrameRole::MANAGER_CLIENT, &reply, &service) != OK ||
      reply.header.kind != FRAME_LOOKUP_REPLY || reply.header.arg != 0 || !service.valid()) {
    return Host();
  }
  return hostOf(reply);
}

size_t unreadBytes(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? size_t(bytes) : 0;
}

// A client that looks `name` up and leaves every answer unread, one lookup at a time: each is
// sent once the answer to the one before has arrived, so no bound on queued frames is ever
// reached and only the kernel can refuse a descriptor. How long each answer is tells what it
// was without reading it: a found one carries the host, a failed one is a bare header.
class CarelessClient {
 public:
  explicit CarelessClient(const std::string& socketPath)
      : fd_(connectToManager(socketPath)),
        lookup_(frameOf(FRAME_LOOKUP, 0, string16Payload(u"echo"))) {}

  // False when the manager closed the connection or never answered.
  bool lookUp() {
    if (!fd_.valid() || !sendWithDescriptors(fd_.get(), lookup_, -1, 0)) return false;
    const int64_t deadline = monotonicMs() + ANSWER_DEADLINE_MS;
    size_t before = unread_;
    while ((unread_ = unreadBytes(fd_.get())) == before) {
      pollfd entry{fd_.get(), POLLRDHUP, 0};
      if (poll(&entry, 1, 0) != 0 || monotonicMs() > deadline) return false;
      usleep(100);
    }
    if (unread_ - before == FRAME_HEADER_SIZE + LOOKUP_HOST_SIZE) {
      ++found_;
    } else {
      ++failed_;
    }
    return true;
  }

  size_t found() const { return found_; }
  size_t failed() const { return failed_; }

  // Reads every answer, which takes the descriptors out of flight: each found answer with the
  // descriptor that came with it, in order, and the status of each failed one.
  void readAnswers(std::vector<UniqueFd>* connections, std::vector<status_t>* failures) {
    FrameDecoder decoder(FrameRole::MANAGER_CLIENT);
    size_t answers = 0;
    while (answers < found_ + failed_) {
      Frame frame;
      status_t status = decoder.nextFrame(&frame);
      if (status == OK) {
        ++answers;
        if (frame.header.arg != 0) failures->push_back(status_t(frame.header.arg));
        continue;
      }
      if (status != NOT_ENOUGH_DATA || waitFor(fd_.get(), POLLIN, ANSWER_DEADLINE_MS) != OK) break;
      size_t capacity = 0;
      uint8_t* space = decoder.writableSpace(&capacity);
      bool truncated = false;
      ssize_t got =
          recvWithFds(fd_.get(), space, capacity, connections, connections->size() + 1, &truncated);
      if (got <= 0) break;
      decoder.commit(size_t(got));
    }
  }

 private:
  UniqueFd fd_;
  std::vector<uint8_t> lookup_;
  size_t unread_ = 0;
  size_t found_ = 0;
  size_t failed_ = 0;
};

TEST(RefusedDescriptorTest, AnUnpassableDescriptorDroppedTheConnectionItWasWrittenTo) {
  if (geteuid() != 0 || access(SETPRIV, X_OK) != 0 || access(PRLIMIT, X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the manager as another uid";
  }
  // The kernel counts descriptors in flight per user across the whole machine: a uid no other
  // process has keeps another run of this test from adding to the count.
  const uid_t managerUid = uid_t(200000 + getpid());
  const std::string asManagerUid[] = {"--reuid=" + std::to_string(managerUid),
                                      "--regid=" + std::to_string(managerUid), "--clear-groups"};
  PrivateSystem system;
  const std::string socketPath = system.socketPath();
  if (system
          .runProgram(SETPRIV, {asManagerUid[0], asManagerUid[1], asManagerUid[2], "/usr/bin/test",
                                "-x", harness::managerBinary()})
          .status != 0) {
    GTEST_SKIP() << "the build directory is not reachable for another user";
  }
  ASSERT_EQ(chown(system.directory().c_str(), managerUid, managerUid), 0);
  // The readiness socket is made by this root process, and the manager's uid must be able to
  // send its notice there.
  mode_t savedMask = umask(0);
  ::testing::AssertionResult started = system.startService(
      PRLIMIT,
      {"--nofile=" + std::to_string(DESCRIPTOR_LIMIT) + ":" + std::to_string(DESCRIPTOR_LIMIT),
       SETPRIV, asManagerUid[0], asManagerUid[1], asManagerUid[2], harness::managerBinary(),
       "--socket", socketPath},
      {});
  umask(savedMask);
  ASSERT_TRUE(started);
  ASSERT_TRUE(system.startDemo({}, {"echo", "adder", "whoami"}));
  const Host registrant = lookUpHost(socketPath, u"echo");
  ASSERT_NE(registrant.pid, 0u);

  CarelessClient careless(socketPath);
  // Until the unread answers alone exceed the limit, a descriptor may still pass; from then on
  // the kernel refuses every one, to the client and to the registrant alike.
  bool answered = true;
  for (size_t lookups = 0; answered && careless.found() <= DESCRIPTOR_LIMIT; ++lookups) {
    ASSERT_LT(lookups, 4 * DESCRIPTOR_LIMIT)
        << "descriptors were refused before " << DESCRIPTOR_LIMIT + 1 << " were in flight";
    answered = careless.lookUp();
  }
  for (size_t i = 0; answered && i < REFUSED_LOOKUPS; ++i) answered = careless.lookUp();
  EXPECT_TRUE(answered) << "the manager dropped the client after " << careless.found()
                        << " lookups found and " << careless.failed() << " refused";
  EXPECT_EQ(careless.found(), DESCRIPTOR_LIMIT + 1) << "the kernel passed more than its bound";

  // While nothing can be passed, every lookup fails with its status, in a listing too, and the
  // names are all still there.
  const std::string refused = "ipcpoke: Lookup of echo failed: LIMIT_REACHED (-87)\n";
  harness::expectToolCases(system,
                           {{{"list"},
                             "Found 4 services:\n0\tadder: []\n1\tcalc: []\n2\techo: []\n3\twhoami: []\n",
                             "ipcpoke: Lookup of adder failed: LIMIT_REACHED (-87)\n"
                             "ipcpoke: Lookup of calc failed: LIMIT_REACHED (-87)\n" + refused +
                                 "ipcpoke: Lookup of whoami failed: LIMIT_REACHED (-87)\n",
                             10},
                            {{"check", "echo"}, "", refused, 10},
                            {{"call", "echo", "1"}, "", refused, 10}});

  std::vector<UniqueFd> connections;
  std::vector<status_t> failures;
  careless.readAnswers(&connections, &failures);
  EXPECT_EQ(connections.size(), careless.found());
  EXPECT_EQ(failures, std::vector<status_t>(careless.failed(), LIMIT_REACHED));
  // The first descriptors reached the service; the last one passed to the client was refused to
  // the service, whose end then closed, so the client hears it at once instead of waiting.
  if (!connections.empty()) {
    EXPECT_TRUE(serviceAnswers(connections.front().get()));
    EXPECT_TRUE(closedWithoutAnswer(connections.back().get()));
  }

  // The registrant never lost its connection, and everything works again.
  EXPECT_EQ(lookUpHost(socketPath, u"echo"), registrant);
  harness::expectToolCases(system, {{{"check", "echo"}, "Service echo: found\n", "", 0},
                                    {{"call", "echo", "1", "i32", "7"},
                                     harness::resultLine(harness::requestOf(u"demo.IEcho", {7})),
                                     "",
                                     0}});
  // The refusals came from the kernel, and nobody was dropped for them.
  const std::string logs = system.logs();
  EXPECT_NE(logs.find("cannot pass its descriptor: too many in flight"), std::string::npos);
  EXPECT_EQ(logs.find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace ipcpoke::hostile
