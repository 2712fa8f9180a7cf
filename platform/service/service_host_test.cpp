// The service host and the client transport together, against the real manager daemon.
//
// Each test starts ipcpoke-manager on a socket in its own temporary directory and points this
// process at it through the environment. Service hosts run in forked children, so a host that
// dies or hangs on purpose takes nothing of the test with it; the test process itself is the
// client, through defaultServiceManager() and the handles it answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/string8.h"
#include "service/host_process_test.h"
#include "support/frame_bytes.h"
#include "support/manager_process.h"
#include "support/process_figures.h"
#include "wire/frame.h"
#include "transport/manager_connection.h"
#include "transport/request_timeout.h"
#include "wire/socket_io.h"
#include "transport/socket_wait.h"

namespace ipcpoke {
namespace {

constexpr int EVENTUALLY_MS = 10000;
constexpr const char* SCRIPTED_INTERFACE = "test.IScripted";

// What the scripted service does for each code; every other code is unknown to it.
enum ScriptCode : uint32_t {
  CODE_ECHO = 1,
  CODE_DIE = 2,
  CODE_HANG = 3,
  CODE_HUGE_REPLY = 4,
  CODE_THROW = 5,
};

class ScriptedService : public Service {
 public:
  ScriptedService() : Service(String16(SCRIPTED_INTERFACE)) {}

  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    switch (code) {
      case CODE_ECHO:
        return reply->setData(data.data(), data.dataSize());
      case CODE_DIE:
        _exit(0);
      case CODE_HANG:
        for (;;) pause();
      case CODE_HUGE_REPLY: {
        std::vector<uint8_t> bytes(Parcel::MAX_SIZE);
        reply->writeBytes(bytes.data(), bytes.size());
        reply->writeInt32(0);
        return OK;
      }
      case CODE_THROW:
        reply->writeInt32(1);
        throw std::runtime_error("a service bug");
      default:
        return UNKNOWN_TRANSACTION;
    }
  }
};

// For the one wait nothing can announce: a host closes a dropped client's descriptor on its own
// time, and only /proc shows when it has. Each such wait is bounded by EVENTUALLY_MS.
void sleepMs(int ms) {
  timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

std::string toUtf8(const String16& text) { return std::string(String8::fromUtf16(text).view()); }

Parcel patternParcel(size_t bytes) {
  std::vector<uint8_t> pattern(bytes);
  for (size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  Parcel parcel;
  parcel.writeBytes(pattern.data(), pattern.size());
  return parcel;
}

bool sameBytes(const Parcel& a, const Parcel& b) {
  // An empty parcel may have no buffer at all, and memcmp must not see a null pointer.
  return a.dataSize() == b.dataSize() &&
         (a.dataSize() == 0 || memcmp(a.data(), b.data(), a.dataSize()) == 0);
}

class ServiceHostTest : public HostProcessTest {
 protected:
  ServiceHostTest() : HostProcessTest("host-test") {}

  // Forks a host that registers `names` (each with its own scripted service) and then serves.
  // Answers the child's pid once every registration has been answered; `statuses` gets them.
  pid_t startHost(const std::vector<std::string>& names,
                  std::vector<status_t>* statuses = nullptr) {
    int report[2];
    if (pipe(report) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Keep only the report pipe, so the child holds no copy of this process's connections.
      dup2(report[1], 3);
      close_range(4, ~0U, 0);
      ServiceHost host;
      for (const std::string& name : names) {
        status_t status =
            host.addService(String16(name.c_str()), sp<Service>(new ScriptedService()));
        if (write(3, &status, sizeof(status)) != sizeof(status)) _exit(1);
      }
      close(3);
      _exit(host.run() == OK ? 0 : 1);
    }
    close(report[1]);
    if (pid > 0) hosts_.push_back(pid);
    for (size_t i = 0; i < names.size(); ++i) {
      status_t status = 0;
      if (read(report[0], &status, sizeof(status)) != sizeof(status)) status = DEAD_OBJECT;
      if (statuses != nullptr) statuses->push_back(status);
    }
    // End of stream: the child has closed its end too, so its descriptors are the serving set.
    char extra;
    while (read(report[0], &extra, 1) > 0) {
    }
    close(report[0]);
    return pid;
  }

  std::vector<std::string> listNames() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      sp<ServiceManager> manager = defaultServiceManager();
      if (manager == nullptr) continue;
      Vector<String16> names = manager->serviceNames();
      if (names.isEmpty() && attempt == 0) continue;
      std::vector<std::string> out;
      for (const String16& name : names) out.push_back(toUtf8(name));
      return out;
    }
    return {};
  }
};

enum class ReplyShape { EMPTY, ECHOED, INTERFACE_NAME };

struct TransactionCase {
  const char* label;
  uint32_t code;
  size_t requestBytes;
  int timeoutMs;  // 0 keeps the default
  status_t expected;
  ReplyShape reply;
  status_t nextCallOnSameHandle;  // an echo sent right after: still in step, or closed for good
};

const TransactionCase TRANSACTION_CASES[] = {
    {"small echo", CODE_ECHO, 12, 0, OK, ReplyShape::ECHOED, OK},
    {"empty echo", CODE_ECHO, 0, 0, OK, ReplyShape::ECHOED, OK},
    {"largest request", CODE_ECHO, Parcel::MAX_SIZE, 0, OK, ReplyShape::ECHOED, OK},
    {"request over the limit", CODE_ECHO, Parcel::MAX_SIZE + 4, 0, TOO_LARGE, ReplyShape::EMPTY,
     OK},
    {"interface query", INTERFACE_NAME_QUERY, 0, 0, OK, ReplyShape::INTERFACE_NAME, OK},
    {"unknown code", 99, 4, 0, UNKNOWN_TRANSACTION, ReplyShape::EMPTY, OK},
    {"reply over the limit", CODE_HUGE_REPLY, 0, 0, TOO_LARGE, ReplyShape::EMPTY, OK},
    {"service throws", CODE_THROW, 4, 0, FAILED_TRANSACTION, ReplyShape::EMPTY, OK},
    {"service dies mid-call", CODE_DIE, 4, 0, DEAD_OBJECT, ReplyShape::EMPTY, DEAD_OBJECT},
    {"service never replies", CODE_HANG, 4, 300, TIMED_OUT, ReplyShape::EMPTY, DEAD_OBJECT},
};

TEST_F(ServiceHostTest, TransactionsAnswerAsTheServiceDid) {
  int index = 0;
  for (const TransactionCase& c : TRANSACTION_CASES) {
    SCOPED_TRACE(c.label);
    std::string name = "svc-" + std::to_string(index++);
    pid_t host = startHost({name});
    if (c.timeoutMs > 0) setenv(TIMEOUT_ENV, std::to_string(c.timeoutMs).c_str(), 1);
    sp<IBinder> binder = waitForService(name);
    unsetenv(TIMEOUT_ENV);
    ASSERT_NE(binder, nullptr);

    Parcel request = patternParcel(c.requestBytes);
    Parcel reply;
    reply.writeInt32(42);  // must be emptied whatever the outcome
    EXPECT_EQ(binder->sendTransaction(c.code, request, &reply, 0), c.expected);
    switch (c.reply) {
      case ReplyShape::EMPTY:
        EXPECT_EQ(reply.dataSize(), 0u);
        break;
      case ReplyShape::ECHOED:
        EXPECT_TRUE(sameBytes(reply, request));
        break;
      case ReplyShape::INTERFACE_NAME:
        EXPECT_EQ(toUtf8(reply.readString16()), SCRIPTED_INTERFACE);
        EXPECT_EQ(reply.dataAvail(), 0u);
        break;
    }

    Parcel probe = patternParcel(8);
    Parcel echoed;
    EXPECT_EQ(binder->sendTransaction(CODE_ECHO, probe, &echoed, 0), c.nextCallOnSameHandle);
    if (c.nextCallOnSameHandle == OK) {
      EXPECT_TRUE(sameBytes(echoed, probe));
    }
    killHost(host);
  }
}

// After one transaction to a hosting process has timed out, this process does not wait a whole
// time-out again for each other name that process hosts: their lookups fail at once with
// TIMED_OUT, until the process answers again or a new process registers the names.
TEST_F(ServiceHostTest, AHungHostIsWaitedForOnce) {
  constexpr int TIMEOUT_MS = 1000;
  pid_t host = startHost({"hung-a", "hung-b", "hung-c"});
  setenv(TIMEOUT_ENV, std::to_string(TIMEOUT_MS).c_str(), 1);
  sp<IBinder> first = waitForService("hung-a");
  ASSERT_NE(first, nullptr);
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  Parcel request = patternParcel(8);
  Parcel reply;

  ASSERT_EQ(kill(host, SIGSTOP), 0);
  EXPECT_EQ(first->sendTransaction(CODE_ECHO, request, &reply, 0), TIMED_OUT);
  for (const char* name : {"hung-b", "hung-c"}) {
    SCOPED_TRACE(name);
    RequestStatus outcome;
    int64_t started = monotonicMs();
    EXPECT_EQ(manager->findService(String16(name), &outcome), nullptr);
    // Well short of the time-out: only the brief probe was waited for.
    EXPECT_LT(monotonicMs() - started, TIMEOUT_MS);
    EXPECT_EQ(outcome.status, TIMED_OUT);
    EXPECT_FALSE(outcome.managerFailed);
  }

  // Answering again clears it: the host is given its chance at most once a second.
  ASSERT_EQ(kill(host, SIGCONT), 0);
  sp<IBinder> again;
  for (Deadline deadline(EVENTUALLY_MS); again == nullptr && !deadline.expired(); sleepMs(10)) {
    again = manager->findService(String16("hung-b"));
  }
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->sendTransaction(CODE_ECHO, request, &reply, 0), OK);

  // So does a new process registering the names, even while the old one hangs.
  ASSERT_EQ(kill(host, SIGSTOP), 0);
  EXPECT_EQ(again->sendTransaction(CODE_ECHO, request, &reply, 0), TIMED_OUT);
  killHost(host);
  startHost({"hung-c"});
  sp<IBinder> fresh = waitForService("hung-c");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->sendTransaction(CODE_ECHO, request, &reply, 0), OK);
  unsetenv(TIMEOUT_ENV);
}

TEST_F(ServiceHostTest, LookupsFindOnlyLiveNames) {
  startHost({"present"});
  ASSERT_NE(waitForService("present"), nullptr);
  struct {
    std::string name;
    bool found;
  } cases[] = {
      {"present", true},
      {"absent", false},
      {"", false},
      {"Present", false},
      {std::string(3000, 'n'), false},  // longer than any request the manager accepts
  };
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(manager->findService(String16(c.name.c_str())) != nullptr, c.found);
  }
  // The misses above left the connection usable.
  EXPECT_NE(manager->findService(String16("present")), nullptr);
}

TEST_F(ServiceHostTest, RegistrationStatuses) {
  ServiceHost holder;
  ASSERT_EQ(holder.addService(String16("taken"), sp<Service>(new ScriptedService())), OK);
  struct {
    const char* label;
    std::string name;
    status_t expected;
  } cases[] = {
      {"plain name", "fresh", OK},
      {"longest name", std::string(MAX_NAME_UNITS, 'l'), OK},
      {"name taken by another host", "taken", ALREADY_EXISTS},
      {"name this host already holds", "fresh", ALREADY_EXISTS},
      {"empty name", "", BAD_VALUE},
      {"name over the limit", std::string(MAX_NAME_UNITS + 1, 'l'), BAD_VALUE},
      {"line feed", "a\nb", BAD_VALUE},
      {"delete character", "a\x7f", BAD_VALUE},
  };
  ServiceHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(host.addService(String16(c.name.c_str()), sp<Service>(new ScriptedService())),
              c.expected);
  }
  EXPECT_EQ(host.addService(String16("null-service"), nullptr), BAD_VALUE);
}

TEST_F(ServiceHostTest, BatchRegistrationReportsTheFirstFailure) {
  ServiceHost holder;
  ASSERT_EQ(holder.addService(String16("taken"), sp<Service>(new ScriptedService())), OK);
  struct {
    const char* label;
    std::vector<std::string> names;
    status_t expected;
    size_t failed;
    std::vector<std::string> registeredAfter;
  } cases[] = {
      {"all fresh", {"b-0", "b-1", "b-2"}, OK, 0, {"b-0", "b-1", "b-2"}},
      {"one taken", {"c-0", "taken", "c-2", "b-1"}, ALREADY_EXISTS, 1, {"c-0", "c-2"}},
      {"one malformed", {"d-0", "d-1", "bad\tname"}, BAD_VALUE, 2, {}},
      {"nothing to do", {}, OK, 0, {}},
  };
  ServiceHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Vector<String16> names;
    for (const std::string& name : c.names) names.add(String16(name.c_str()));
    size_t failed = 99;
    EXPECT_EQ(host.addServices(names, sp<Service>(new ScriptedService()), &failed), c.expected);
    if (c.expected != OK) {
      EXPECT_EQ(failed, c.failed);
    }
  }
  std::vector<std::string> expected = {"b-0", "b-1", "b-2", "c-0", "c-2", "taken"};
  EXPECT_EQ(listNames(), expected);
}

// Sent whole, a batch this large left more unread replies at the manager than it keeps for one
// peer whenever the manager answered faster than the host read, and the host was dropped
// part-way.
TEST_F(ServiceHostTest, ABatchOfTwentyThousandNamesIsNotDroppedPartWay) {
  Vector<String16> names;
  for (int i = 0; i < 20000; ++i) names.add(String16(("many-" + std::to_string(i)).c_str()));
  ServiceHost host;
  size_t failed = 99;
  ASSERT_EQ(host.addServices(names, sp<Service>(new ScriptedService()), &failed), OK);
  EXPECT_EQ(listNames().size(), 20000u);
}

// A manager that is not there yet is waited for (see the end-to-end tests); a path no manager
// can ever listen on fails at once, and a stop ends the wait.
TEST_F(ServiceHostTest, AMissingManagerIsWaitedForUntilAStop) {
  setenv(MANAGER_SOCKET_ENV, (dir_ + "/" + std::string(120, 'x')).c_str(), 1);
  ServiceHost unreachable;
  EXPECT_EQ(unreachable.addService(String16("lonely"), sp<Service>(new ScriptedService())),
            NOT_CONNECTED);
  setenv(MANAGER_SOCKET_ENV, (dir_ + "/nowhere.sock").c_str(), 1);
  ServiceHost waiting;
  std::thread stopper([&waiting] {
    usleep(200 * 1000);
    waiting.requestStop();
  });
  EXPECT_EQ(waiting.addService(String16("lonely"), sp<Service>(new ScriptedService())),
            NOT_CONNECTED);
  stopper.join();
  setenv(MANAGER_SOCKET_ENV, socketPath_.c_str(), 1);
  EXPECT_EQ(unreachable.addService(String16("lonely"), sp<Service>(new ScriptedService())), OK);
}

TEST_F(ServiceHostTest, ManagerSocketPathComesFromTheEnvironment) {
  struct {
    const char* value;  // null: unset
    const char* expected;
  } cases[] = {
      {nullptr, DEFAULT_MANAGER_SOCKET},
      {"", DEFAULT_MANAGER_SOCKET},
      {"elsewhere.sock", "elsewhere.sock"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv(MANAGER_SOCKET_ENV);
    } else {
      setenv(MANAGER_SOCKET_ENV, c.value, 1);
    }
    EXPECT_STREQ(managerSocketPath(), c.expected);
  }
  setenv(MANAGER_SOCKET_ENV, socketPath_.c_str(), 1);
}

TEST_F(ServiceHostTest, TimeoutComesFromTheEnvironment) {
  struct {
    const char* value;  // null: unset
    int expected;
  } cases[] = {
      {nullptr, DEFAULT_TIMEOUT_MS}, {"", DEFAULT_TIMEOUT_MS},   {"300", 300},
      {"0", DEFAULT_TIMEOUT_MS},     {"-5", DEFAULT_TIMEOUT_MS}, {"12ms", DEFAULT_TIMEOUT_MS},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv(TIMEOUT_ENV);
    } else {
      setenv(TIMEOUT_ENV, c.value, 1);
    }
    EXPECT_EQ(requestTimeoutMs(), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv(TIMEOUT_ENV);
}

TEST_F(ServiceHostTest, ListingPagesThroughEveryName) {
  // Long names make the listing span several replies.
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "page-%03d-", 299 - i);
    names.push_back(prefix + std::string(MAX_NAME_UNITS - 9, 'p'));
  }
  names.push_back("short");
  std::vector<status_t> statuses;
  startHost(names, &statuses);
  ASSERT_EQ(statuses, std::vector<status_t>(names.size(), OK));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listNames(), names);
}

TEST_F(ServiceHostTest, NamesComeBackAfterTheManagerRestarts) {
  startHost({"alpha", "beta"});
  sp<IBinder> before = waitForService("alpha");
  ASSERT_NE(before, nullptr);

  stopManager();
  startManager();

  sp<IBinder> alpha = waitForService("alpha");
  sp<IBinder> beta = waitForService("beta");
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  for (const sp<IBinder>& binder : {before, alpha, beta}) {
    Parcel request = patternParcel(16);
    Parcel reply;
    EXPECT_EQ(binder->sendTransaction(CODE_ECHO, request, &reply, 0), OK);
    EXPECT_TRUE(sameBytes(reply, request));
  }
}

TEST_F(ServiceHostTest, HostDescriptorsDoNotGrowWithServices) {
  pid_t small = startHost({"single"});
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back("many-" + std::to_string(i));
  std::vector<status_t> statuses;
  pid_t large = startHost(many, &statuses);
  ASSERT_EQ(statuses, std::vector<status_t>(many.size(), OK));
  size_t baseline = support::figuresOf(small).descriptors;
  ASSERT_GT(baseline, 0u);
  EXPECT_EQ(support::figuresOf(large).descriptors, baseline);

  // Each live client adds one; once they are gone the host is back where it was.
  {
    std::vector<sp<IBinder>> clients;
    for (int i = 0; i < 20; ++i) {
      sp<IBinder> binder = waitForService("many-" + std::to_string(i * 25));
      ASSERT_NE(binder, nullptr);
      Parcel request = patternParcel(4);
      Parcel reply;
      ASSERT_EQ(binder->sendTransaction(CODE_ECHO, request, &reply, 0), OK);
      clients.push_back(binder);
    }
    EXPECT_EQ(support::figuresOf(large).descriptors, baseline + 20);
  }
  // The closes reach the host asynchronously.
  EXPECT_EQ(support::settledFiguresOf(large, baseline).descriptors, baseline);
}

std::vector<uint8_t> headerBytes(uint32_t magic, uint8_t kind, uint32_t length) {
  std::vector<uint8_t> bytes = support::frameHeaderOf(kind, length);
  if (magic != FRAME_MAGIC) memcpy(bytes.data(), &magic, sizeof(magic));
  return bytes;
}

TEST_F(ServiceHostTest, HostileClientsAreDroppedAndCostNothing) {
  // Counted before any client came, so no connection being torn down blurs the baseline.
  pid_t host = startHost({"target"});
  size_t baseline = support::figuresOf(host).descriptors;
  struct {
    const char* label;
    std::vector<uint8_t> bytes;
    bool hostCloses;  // false: the client gives up mid-frame and closes first
  } cases[] = {
      {"wrong magic", headerBytes(0x12345678, FRAME_TRANSACTION, 0), true},
      {"length over the limit", headerBytes(FRAME_MAGIC, FRAME_TRANSACTION, 2u << 20), true},
      {"a reply sent to the service", headerBytes(FRAME_MAGIC, FRAME_REPLY, 0), true},
      {"manager frame on a service connection", headerBytes(FRAME_MAGIC, FRAME_CONNECT, 0), true},
      {"half a header", std::vector<uint8_t>(7, 0x49), false},
      {"header without its payload", headerBytes(FRAME_MAGIC, FRAME_TRANSACTION, 64), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueFd raw = rawServiceConnection("target");
    ASSERT_TRUE(raw.valid());
    ASSERT_EQ(send(raw.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    if (c.hostCloses) {
      ASSERT_NE(waitFor(raw.get(), POLLIN, EVENTUALLY_MS), TIMED_OUT);
      char byte;
      EXPECT_EQ(recv(raw.get(), &byte, 1, 0), 0);
    }
    raw.reset();

    sp<IBinder> binder = waitForService("target");
    ASSERT_NE(binder, nullptr);
    Parcel request = patternParcel(32);
    Parcel reply;
    EXPECT_EQ(binder->sendTransaction(CODE_ECHO, request, &reply, 0), OK);
    EXPECT_TRUE(sameBytes(reply, request));
  }
  // The closes reach the host asynchronously.
  EXPECT_EQ(support::settledFiguresOf(host, baseline).descriptors, baseline);
}

}  // namespace
}  // namespace ipcpoke

namespace ipcpoke {
namespace {

// A listening socket for a manager stand-in, in a temporary directory of its own, with this
// process's manager socket pointed at it until the end of the test.
class StandInSocket {
 public:
  explicit StandInSocket(const char* stem) {
    std::string pattern = ::testing::TempDir() + stem + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/fake.sock";
    const char* saved = getenv(MANAGER_SOCKET_ENV);
    savedPath_ = saved ? saved : "";
    setenv(MANAGER_SOCKET_ENV, path_.c_str(), 1);
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.get(), 4) != 0) {
      return;
    }
    listener_ = std::move(listener);
  }
  ~StandInSocket() {
    if (dir_.empty()) return;
    setenv(MANAGER_SOCKET_ENV, savedPath_.c_str(), 1);
    listener_.reset();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  StandInSocket(const StandInSocket&) = delete;
  StandInSocket& operator=(const StandInSocket&) = delete;

  bool listening() const { return listener_.valid(); }
  int listener() const { return listener_.get(); }

 private:
  std::string dir_;
  std::string path_;
  std::string savedPath_;
  UniqueFd listener_;
};

// A host registering more names than its manager lets one connection leave answers unread for
// sent every REGISTER at once; under load it read the answers slower than the manager wrote them
// and was dropped as a peer that does not read (ipcpoke-demo --extra 10000 failed about one run
// in two). The manager here is a fake that answers nothing until the host stops sending, which
// shows how many requests the host leaves outstanding.
TEST(ServiceHostWindowTest, ARegistrantKeepsABoundedNumberOfRequestsOutstanding) {
  StandInSocket standIn("host-window");
  ASSERT_TRUE(standIn.listening());
  int listener = standIn.listener();

  constexpr size_t NAMES = 3000;
  size_t mostOutstanding = 0;
  std::thread fake([&] {
    UniqueFd peer(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    FrameDecoder decoder(FrameRole::MANAGER);
    size_t answered = 0;
    size_t received = 0;
    const std::vector<uint8_t> statusReply = support::managerReply(FRAME_STATUS_REPLY, OK);
    const std::vector<uint8_t> registerReply = support::managerReply(FRAME_REGISTER_REPLY, OK);
    std::vector<uint8_t> replies;
    while (answered < NAMES) {
      // Take whatever the host sends until it stops, then answer all of it.
      while (waitFor(peer.get(), POLLIN, 200) == OK) {
        size_t capacity = 0;
        uint8_t* space = decoder.writableSpace(&capacity);
        ssize_t n = recv(peer.get(), space, capacity, 0);
        if (n <= 0) return;
        decoder.commit(size_t(n));
        Frame frame;
        while (decoder.nextFrame(&frame) == OK) {
          // The STATUS a host asks first is answered as a manager that takes no watch would.
          if (frame.header.kind == FRAME_STATUS) {
            replies.insert(replies.end(), statusReply.begin(), statusReply.end());
          } else {
            ++received;
          }
        }
      }
      mostOutstanding = std::max(mostOutstanding, received - answered);
      for (; answered < received; ++answered) {
        replies.insert(replies.end(), registerReply.begin(), registerReply.end());
      }
      if (replies.empty()) return;
      if (send(peer.get(), replies.data(), replies.size(), MSG_NOSIGNAL) != ssize_t(replies.size())) {
        return;
      }
      replies.clear();
    }
  });
  ServiceHost host;
  Vector<String16> names;
  for (size_t i = 0; i < NAMES; ++i) names.add(String16(("n" + std::to_string(i)).c_str()));
  EXPECT_EQ(host.addServices(names, sp<Service>(new ScriptedService())), OK);
  fake.join();
  EXPECT_LE(mostOutstanding, size_t(1024));
  EXPECT_GT(mostOutstanding, size_t(0));
}

// A host that is idle gives its names up before it exits, and a client whose CONNECT the manager
// queued before it read that, so a lookup it answered with this host, is still served: a manager
// stand-in answers the REGISTER, waits for the host's end of requests, and only then sends one
// CONNECT and closes.
TEST(ServiceHostIdleTest, AClientSentBeforeTheNamesWentIsServedBeforeTheIdleExit) {
  StandInSocket standIn("host-idle");
  ASSERT_TRUE(standIn.listening());
  int listener = standIn.listener();

  bool sawEnd = false;
  Frame answer;
  std::thread fake([&] {
    UniqueFd peer(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    FrameDecoder decoder(FrameRole::MANAGER);
    Frame request;
    uint32_t objectId = 0;
    for (;;) {
      size_t capacity = 0;
      uint8_t* space = decoder.writableSpace(&capacity);
      ssize_t n = recv(peer.get(), space, capacity, 0);
      if (n == 0) {
        sawEnd = true;
        break;
      }
      if (n < 0) return;
      decoder.commit(size_t(n));
      while (decoder.nextFrame(&request) == OK) {
        std::vector<uint8_t> reply;
        // The STATUS a host asks first is answered as a manager that takes no watch would.
        if (request.header.kind == FRAME_STATUS) {
          reply = support::managerReply(FRAME_STATUS_REPLY, OK);
        } else {
          objectId = request.header.arg;
          reply = support::managerReply(FRAME_REGISTER_REPLY, OK);
        }
        send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    UniqueFd serviceEnd(pair[0]);
    UniqueFd clientEnd(pair[1]);
    std::vector<uint8_t> connect =
        support::frameOf(FRAME_CONNECT, objectId, std::vector<uint8_t>(CONNECT_PAYLOAD_SIZE, 0));
    iovec part = {connect.data(), connect.size()};
    int fd = serviceEnd.get();
    if (sendWithFds(peer.get(), &part, 1, &fd, 1) != ssize_t(connect.size())) return;
    serviceEnd.reset();
    peer.reset();
    Parcel data;
    data.writeInt32(42);
    const std::vector<uint8_t> call = support::frameOf(
        FRAME_TRANSACTION, CODE_ECHO,
        std::vector<uint8_t>(data.data(), data.data() + data.dataSize()));
    send(clientEnd.get(), call.data(), call.size(), MSG_NOSIGNAL);
    FrameDecoder replies(FrameRole::CLIENT);
    while (replies.nextFrame(&answer) == NOT_ENOUGH_DATA) {
      size_t capacity = 0;
      uint8_t* space = replies.writableSpace(&capacity);
      ssize_t n = recv(clientEnd.get(), space, capacity, 0);
      if (n <= 0) return;
      replies.commit(size_t(n));
    }
  });
  ServiceHost host;
  host.setIdleExit(1);
  ASSERT_EQ(host.addService(String16("idle"), sp<Service>(new ScriptedService())), OK);
  EXPECT_EQ(host.run(), OK);  // returns once idle again with the manager gone
  fake.join();
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(answer.header.kind, FRAME_REPLY);
  EXPECT_EQ(answer.header.arg, uint32_t(OK));
  EXPECT_EQ(answer.payload.size(), 4u);
}

}  // namespace
}  // namespace ipcpoke
