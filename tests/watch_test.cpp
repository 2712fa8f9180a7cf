// Watching calls: `ipcpokectl monitor --calls`, `ipcpokectl capture` and the CallWatch under them,
// against the real manager and fixture services on a private socket. What a call record says and
// when it is there, the pcapng a capture writes (read back by a reader of its own here, and by
// tshark with the shipped dissector), who may watch, and what a watcher that does not read costs
// a service.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/sanitized_build.h"
#include "ipcpoke/call_watch.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/string8.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::harness {
namespace {

const char* const CTL = IPCPOKE_CTL_BINARY;
const char* const SETPRIV = "/usr/bin/setpriv";
const char* const JQ = "/usr/bin/jq";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

uint64_t wallNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

// Points this process's client library at the private system (read at its first use).
sp<IBinder> findService(const PrivateSystem& system, const char* name) {
  setenv("IPCPOKE_MANAGER_SOCKET", system.socketPath().c_str(), 1);
  return defaultServiceManager()->findService(String16(name));
}

::testing::AssertionResult openWatch(const PrivateSystem& system, ManagerSession* session,
                                     const std::vector<const char*>& names, uint32_t snaplen,
                                     CallWatch* watch) {
  if (session->connect(system.socketPath().c_str(), 5000) != ManagerReach::REACHED) {
    return ::testing::AssertionFailure() << "no manager";
  }
  Vector<String16> watched;
  for (const char* name : names) watched.add(String16(name));
  status_t status = session->watchCalls(watched, snaplen, 5000, watch);
  if (status != OK) return ::testing::AssertionFailure() << "watchCalls: " << statusName(status);
  return ::testing::AssertionSuccess();
}

// ipcpokectl watching in the background, once the manager counts `monitors` monitors (it asks
// for the calls first, so the watch is open by then).
std::unique_ptr<ChildProcess> startWatcher(PrivateSystem& system,
                                           const std::vector<std::string>& args, int monitors,
                                           const std::vector<std::string>& extraEnv = {}) {
  std::string error;
  SpawnRequest request;
  request.path = CTL;
  request.args = args;
  request.env = system.environment();
  request.env.insert(request.env.end(), extraEnv.begin(), extraEnv.end());
  std::unique_ptr<ChildProcess> watcher = ChildProcess::start(request, &error);
  if (!watcher || !system.waitForMonitors(uint32_t(monitors), watcher.get())) return nullptr;
  return watcher;
}

// The sockets a process holds: a watched host holds one more for each watch.
int socketsOf(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return -1;
  while (dirent* entry = readdir(listing)) {
    char target[64] = {};
    std::string path = dir + "/" + entry->d_name;
    if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0) {
      ++count;
    }
  }
  closedir(listing);
  return count;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

Parcel bytesParcel(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + 3);
  Parcel parcel;
  parcel.writeBytes(bytes.data(), bytes.size());
  return parcel;
}

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// The record of a call is in the watcher's socket before the caller has its reply: the host sends
// it before it writes the reply. So a watcher sees a call as soon as the call's own round trip
// allows, however loaded the machine, which is what makes it "as it happens".
TEST(WatchTest, ACallIsRecordedBeforeItsCallerHasTheReplyAlsoForServicesRunningFirst) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"watched=t.IWatched"}));
  pid_t host = system.service(0)->pid();
  ManagerSession session;
  CallWatch watch;
  ASSERT_TRUE(openWatch(system, &session, {}, MAX_CALL_SNAPLEN, &watch));

  sp<IBinder> service = findService(system, "watched");
  ASSERT_NE(service, nullptr);
  Parcel request = bytesParcel(100);
  Parcel reply;
  uint64_t before = wallNs();
  ASSERT_EQ(service->sendTransaction(5, request, &reply, 0), OK);
  uint64_t after = wallNs();
  CallEvent call;
  ASSERT_EQ(watch.next(&call), OK);
  EXPECT_EQ(std::string(String8::fromUtf16(call.service).c_str()), "watched");
  EXPECT_FALSE(call.hasMethod);
  EXPECT_EQ(call.code, 5u);
  EXPECT_EQ(call.status, OK);
  EXPECT_FALSE(call.interfaceQuery);
  EXPECT_EQ(call.uid, geteuid());
  EXPECT_EQ(call.pid, getpid());
  EXPECT_EQ(call.hostPid, host);
  EXPECT_EQ(call.requestBytes, 100u);
  EXPECT_EQ(call.replyBytes, call.requestBytes);
  EXPECT_EQ(call.request, bytesOf(request));
  EXPECT_EQ(call.reply, bytesOf(reply));
  EXPECT_EQ(call.droppedBefore, 0u);
  uint64_t arrival = uint64_t(call.seconds) * 1000000000ull + uint64_t(call.nanoseconds);
  EXPECT_GE(arrival, before);
  EXPECT_LE(arrival + uint64_t(call.durationNs), after);
  EXPECT_EQ(watch.next(&call), TIMED_OUT);

  // A call larger than the longest snap: its whole sizes, and the first snap of each.
  Parcel big = bytesParcel(MAX_CALL_SNAPLEN + 4000);
  ASSERT_EQ(service->sendTransaction(6, big, &reply, 0), OK);
  ASSERT_EQ(watch.next(&call), OK);
  EXPECT_EQ(call.requestBytes, MAX_CALL_SNAPLEN + 4000u);
  EXPECT_EQ(call.replyBytes, MAX_CALL_SNAPLEN + 4000u);
  std::vector<uint8_t> bigBytes = bytesOf(big);
  bigBytes.resize(MAX_CALL_SNAPLEN);
  EXPECT_EQ(call.request, bigBytes);
  EXPECT_EQ(call.reply, bigBytes);

  // A host that registers while the watch is open reports too.
  ASSERT_TRUE(system.startFixture({"later=t.ILater:fails"}));
  sp<IBinder> later = findService(system, "later");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->sendTransaction(9, request, &reply, 0), FAILED_TRANSACTION);
  ASSERT_EQ(watch.next(&call), OK);
  EXPECT_EQ(std::string(String8::fromUtf16(call.service).c_str()), "later");
  EXPECT_EQ(call.status, FAILED_TRANSACTION);
  EXPECT_EQ(call.replyBytes, 0u);

  // The last watcher gone, the host lets go of the watch's socket; the client's connection stays.
  int watchedSockets = socketsOf(host);
  session.close();
  watch.close();
  for (int i = 0; i < STARTUP_DEADLINE_MS / 10 && socketsOf(host) != watchedSockets - 1; ++i) {
    usleep(10000);
  }
  EXPECT_EQ(socketsOf(host), watchedSockets - 1);
  ASSERT_EQ(service->sendTransaction(5, request, &reply, 0), OK);
  EXPECT_EQ(socketsOf(host), watchedSockets - 1);
}

TEST(WatchTest, MonitorCallsShowsTheNamedServicesCallsBesideTheEvents) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"watched=t.IWatched", "other=t.IOther"}));
  std::unique_ptr<ChildProcess> json =
      startWatcher(system, {"monitor", "--calls", "watched", "--json"}, 1);
  ASSERT_TRUE(json);
  std::unique_ptr<ChildProcess> text = startWatcher(system, {"monitor", "--calls"}, 2);
  ASSERT_TRUE(text);
  ProcessResult called = system.runTool({"call", "watched", "7", "i32", "42"});
  ASSERT_EQ(called.status, 0) << called.describe();
  ASSERT_EQ(system.runTool({"call", "other", "3"}).status, 0);

  ProcessResult jsonOut = json->stop(SIGTERM, RUN_DEADLINE_MS);
  ASSERT_TRUE(jsonOut.exited && jsonOut.status == 0) << jsonOut.describe();
  std::string path = system.directory() + "/calls.json";
  std::ofstream(path) << jsonOut.out;
  // Each watcher asks each service it sees a call of for its definition (code 1598309702): the
  // other watcher's queries are left out here.
  ProcessResult calls = system.runProgram(
      JQ, {"-c",
           "select(.event == \"call\" and .code != 1598309702) | [.service, .method, .code, "
           ".uid, .request_bytes, "
           ".reply_bytes, .status, (.duration_us >= 0), (.host_pid > 0), (.pid > 0)]",
           path});
  ASSERT_EQ(calls.status, 0) << jsonOut.out;
  // `ipcpoke call` asks the interface name first; the other service is not watched.
  std::string uid = std::to_string(geteuid());
  EXPECT_EQ(calls.out, "[\"watched\",null,1598968902," + uid +
                           ",0,28,\"OK\",true,true,true]\n"
                           "[\"watched\",null,7," +
                           uid + ",32,32,\"OK\",true,true,true]\n")
      << jsonOut.out;
  EXPECT_NE(jsonOut.out.find("\"event\": \"lookup\""), std::string::npos) << jsonOut.out;

  ProcessResult textOut = text->stop(SIGINT, RUN_DEADLINE_MS);
  ASSERT_TRUE(textOut.exited && textOut.status == 0) << textOut.describe();
  int shown = 0;
  for (const std::string& line : linesOf(textOut.out)) {
    if (line.find(" call ") == std::string::npos) continue;
    if (line.find(" code 1598309702 ") != std::string::npos) continue;
    ++shown;
    if (line.find(" call other code 3 ") != std::string::npos) {
      EXPECT_NE(line.find(" uid " + uid + " pid "), std::string::npos) << line;
      EXPECT_NE(line.find(" request 24 bytes reply 24 bytes OK "), std::string::npos) << line;
      EXPECT_EQ(line.substr(line.size() - 3), " us") << line;
    }
  }
  EXPECT_EQ(shown, 4) << textOut.out;
}

// A described service's calls are shown with the method's name and their arguments and results,
// read from the payloads against its definition; an undescribed service's as before. A request
// cut by the snap length, or one that does not match the definition, is shown undecoded, saying
// why. The watcher's own lookups and definition queries are left out.
TEST(WatchTest, MonitorCallsDecodesTheCallsOfDescribedServices) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo", "calc"}));
  std::unique_ptr<ChildProcess> text = startWatcher(system, {"monitor", "--calls"}, 1);
  ASSERT_TRUE(text);
  std::unique_ptr<ChildProcess> json =
      startWatcher(system, {"monitor", "--calls", "calc", "echo", "--json"}, 2);
  ASSERT_TRUE(json);
  // The request of add is 36 bytes: the token "demo.ICalc", then two int32 values.
  std::unique_ptr<ChildProcess> cut =
      startWatcher(system, {"monitor", "--calls", "calc", "--snaplen", "30"}, 3);
  ASSERT_TRUE(cut);
  ProcessResult described = system.runProgram(CTL, {"call", "calc", "add", "2", "40"});
  ASSERT_EQ(described.status, 0) << described.describe();
  ASSERT_EQ(system.runTool({"call", "calc", "1", "i32", "2", "i32", "40"}).status, 0);
  ASSERT_EQ(system.runTool({"call", "echo", "1", "s16", "hi"}).status, 0);
  // add with one argument: the service refuses it, the monitor shows why it decoded nothing.
  system.runTool({"call", "calc", "1", "i32", "2"});
  // A reply of 64 bytes, past the cut watcher's snap length.
  ASSERT_EQ(system.runProgram(CTL, {"call", "calc", "shout", "abcdefghijklmnopqrstuvwxyz"}).status,
            0);

  const std::string add = " call calc code 1 add uid ";
  const std::string decoded = " us arguments a: 2, b: 40 results sum: 42";
  ProcessResult textOut = text->stop(SIGINT, RUN_DEADLINE_MS);
  ASSERT_TRUE(textOut.exited && textOut.status == 0) << textOut.describe();
  ProcessResult cutOut = cut->stop(SIGINT, RUN_DEADLINE_MS);
  ASSERT_TRUE(cutOut.exited && cutOut.status == 0) << cutOut.describe();
  struct Watcher {
    const ProcessResult& out;
    pid_t pid;
    std::string ending;  // of the two add lines whose calls succeeded
    std::string refused;  // of the add line whose call failed, after its status
    std::string shout;    // of the shout line
  };
  const Watcher watchers[] = {
      {textOut, text->pid(), decoded,
       " arguments not decoded (the request does not match the definition: NOT_ENOUGH_DATA)",
       " us arguments text: \"abcdefghijklmnopqrstuvwxyz\" results loud: "
       "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\", units: 26"},
      {cutOut, cut->pid(),
       " us arguments not decoded (the request was cut at 30 of 36 bytes) results sum: 42",
       " arguments not decoded (the request was cut at 30 of 32 bytes)",
       " us arguments not decoded (the request was cut at 30 of 88 bytes) results not decoded "
       "(the reply was cut at 30 of 64 bytes)"},
  };
  for (const Watcher& watcher : watchers) {
    int adds = 0;
    int refusals = 0;
    int echoes = 0;
    int shouts = 0;
    for (const std::string& line : linesOf(watcher.out.out)) {
      EXPECT_EQ(line.find(" pid " + std::to_string(watcher.pid) + " "), std::string::npos) << line;
      if (line.find(" call calc code 4 shout uid ") != std::string::npos) {
        ++shouts;
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), watcher.shout.size())),
                  watcher.shout)
            << line;
      }
      if (line.find(" call echo code 1 uid ") != std::string::npos) {
        ++echoes;
        EXPECT_EQ(line.substr(line.size() - 3), " us") << line;
      }
      if (line.find(add) == std::string::npos) continue;
      if (line.find(" OK ") != std::string::npos) {
        ++adds;
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), watcher.ending.size())),
                  watcher.ending)
            << line;
      } else {
        ++refusals;
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), watcher.refused.size())),
                  watcher.refused)
            << line;
      }
    }
    EXPECT_EQ(adds, 2) << watcher.out.out;
    EXPECT_EQ(refusals, 1) << watcher.out.out;
    EXPECT_EQ(shouts, 1) << watcher.out.out;
    EXPECT_EQ(echoes, &watcher == &watchers[0] ? 1 : 0) << watcher.out.out;
  }

  ProcessResult jsonOut = json->stop(SIGTERM, RUN_DEADLINE_MS);
  ASSERT_TRUE(jsonOut.exited && jsonOut.status == 0) << jsonOut.describe();
  std::string path = system.directory() + "/calls.json";
  std::ofstream(path) << jsonOut.out;
  ProcessResult calls = system.runProgram(
      JQ, {"-s", "-c",
           // A service's calls wait while it is asked for its definition, so by time.
           "map(select(.event == \"call\" and .code <= 4)) | sort_by(.time) | .[] | "
           "[.service, .method, .status, .arguments, .results, .arguments_undecoded]",
           path});
  ASSERT_EQ(calls.status, 0) << jsonOut.out;
  EXPECT_EQ(calls.out,
            "[\"calc\",\"add\",\"OK\",{\"a\":2,\"b\":40},{\"sum\":42},null]\n"
            "[\"calc\",\"add\",\"OK\",{\"a\":2,\"b\":40},{\"sum\":42},null]\n"
            "[\"echo\",null,\"OK\",null,null,null]\n"
            "[\"calc\",\"add\",\"NOT_ENOUGH_DATA\",null,null,\"the request does not match the "
            "definition: NOT_ENOUGH_DATA\"]\n"
            "[\"calc\",\"shout\",\"OK\",{\"text\":\"abcdefghijklmnopqrstuvwxyz\"},"
            "{\"loud\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\",\"units\":26},null]\n")
      << jsonOut.out;
}

// A service that takes the definition query and never answers it holds back only its own calls,
// for the platform's time-out: a call of another service made after it is shown first, and the
// held call is shown, undecoded, once the time-out has passed.
TEST(WatchTest, AServiceThatNeverAnswersTheDefinitionQueryHoldsBackOnlyItsOwnCalls) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"hung=t.IHung:definition-hangs"}));
  ASSERT_TRUE(system.startFixture({"watched=t.IWatched"}));
  std::unique_ptr<ChildProcess> monitor =
      startWatcher(system, {"monitor", "--calls"}, 1, {"IPCPOKE_TIMEOUT_MS=5000"});
  ASSERT_TRUE(monitor);
  // One transaction each: the monitor's query reaches the hung host after this call is answered.
  sp<IBinder> hung = findService(system, "hung");
  sp<IBinder> watched = findService(system, "watched");
  ASSERT_NE(hung, nullptr);
  ASSERT_NE(watched, nullptr);
  Parcel request = bytesParcel(8);
  Parcel reply;
  ManagerSession events;
  ASSERT_EQ(events.connect(system.socketPath().c_str(), RUN_DEADLINE_MS), ManagerReach::REACHED);
  ASSERT_EQ(events.startMonitor(RUN_DEADLINE_MS), OK);
  ASSERT_EQ(hung->sendTransaction(5, request, &reply, 0), OK);
  ASSERT_EQ(watched->sendTransaction(6, request, &reply, 0), OK);
  // Stopped only once it has asked for both definitions: a monitor stopped before it read the
  // records shows them in the order they came, with nothing held back.
  bool askedHung = false;
  bool askedWatched = false;
  for (int64_t deadline = monotonicMs() + RUN_DEADLINE_MS;
       !(askedHung && askedWatched) && monotonicMs() < deadline;) {
    ManagerEventRecord event;
    ASSERT_EQ(events.nextEvent(&event, int(deadline - monotonicMs())), OK);
    if (event.type != ManagerEventType::LOOKUP || event.pid != monitor->pid()) continue;
    askedHung = askedHung || event.name.view() == u"hung";
    askedWatched = askedWatched || event.name.view() == u"watched";
  }
  ASSERT_TRUE(askedHung && askedWatched) << "the monitor never looked both services up";

  ProcessResult out = monitor->stop(SIGTERM, RUN_DEADLINE_MS);
  ASSERT_TRUE(out.exited && out.status == 0) << out.describe();
  std::vector<std::string> calls;
  for (const std::string& line : linesOf(out.out)) {
    if (line.find(" call ") != std::string::npos) calls.push_back(line);
  }
  ASSERT_EQ(calls.size(), 2u) << out.out;
  EXPECT_NE(calls[0].find(" call watched code 6 uid "), std::string::npos) << out.out;
  EXPECT_NE(calls[1].find(" call hung code 5 uid "), std::string::npos) << out.out;
  EXPECT_EQ(calls[1].substr(calls[1].size() - 3), " us") << out.out;
}

TEST(WatchTest, WatchingIsForRootAndTheUidThatRegisteredTheService) {
  PrivateSystem system;
  if (geteuid() != 0 || access(SETPRIV, X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"watched=t.IWatched"}));
  const std::vector<std::string> commands[] = {
      {"monitor", "--calls", "watched"},
      {"monitor", "--calls"},
      {"capture", "watched", "-w", "/dev/null"},
  };
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", CTL};
    args.insert(args.end(), command.begin(), command.end());
    ProcessResult refused = system.runProgram(SETPRIV, args);
    EXPECT_EQ(refused.out, "") << command[0];
    EXPECT_EQ(refused.err,
              "ipcpokectl: only root and the uid that registered a service may watch its calls\n")
        << command[0];
    EXPECT_EQ(refused.status, 10) << command[0];
  }
}

// A watcher that reads nothing: every call still answers, the host holds no more memory than
// before, and once the watcher reads again each call is either there or counted as dropped.
TEST(WatchTest, AWatcherThatDoesNotReadCostsTheServiceNothingAndLosesCountedRecords) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"watched=t.IWatched"}));
  pid_t host = system.service(0)->pid();
  ManagerSession session;
  CallWatch watch;
  ASSERT_TRUE(openWatch(system, &session, {"watched"}, MAX_CALL_SNAPLEN, &watch));
  sp<IBinder> service = findService(system, "watched");
  ASSERT_NE(service, nullptr);
  Parcel request = bytesParcel(4096);
  Parcel reply;
  // Past the socket's buffer many times over: 8 KiB of record for each call.
  constexpr int CALLS = 3000;
  ASSERT_EQ(service->sendTransaction(1, request, &reply, 0), OK);
  long residentBefore = residentKiB(host);
  for (int i = 1; i < CALLS; ++i) {
    ASSERT_EQ(service->sendTransaction(1, request, &reply, 0), OK) << i;
  }
  long grown = residentKiB(host) - residentBefore;
  // Had the records been queued in the host, it would hold 23 MiB more. A sanitized host keeps
  // what it frees in quarantine, so there the figure says nothing.
  if (!SANITIZED_BUILD) {
    EXPECT_LT(grown, 1024) << "KiB";
  }

  uint64_t seen = 0;
  uint64_t dropped = 0;
  CallEvent call;
  while (watch.next(&call) == OK) {
    ++seen;
    dropped += call.droppedBefore;
  }
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, uint64_t(CALLS));
  // The count of what was lost comes with the next record sent.
  ASSERT_EQ(service->sendTransaction(1, request, &reply, 0), OK);
  ASSERT_EQ(watch.next(&call), OK);
  EXPECT_GT(call.droppedBefore, 0u);
  EXPECT_EQ(seen + 1 + dropped + call.droppedBefore, uint64_t(CALLS) + 1);
}

// A little pcapng reader: the blocks of one section, each packet with its time and bytes.
struct Packet {
  uint64_t timeNs = 0;
  uint32_t originalLength = 0;
  std::vector<uint8_t> data;
};

uint32_t le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
         uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
}

::testing::AssertionResult readPcapng(const std::string& path, uint16_t* linkType,
                                      std::vector<Packet>* packets) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t offset = 0;
  int interfaces = 0;
  while (offset < file.size()) {
    if (file.size() - offset < 12) return ::testing::AssertionFailure() << "cut block";
    uint32_t type = le32(file, offset);
    uint32_t length = le32(file, offset + 4);
    if (length < 12 || length % 4 != 0 || length > file.size() - offset ||
        le32(file, offset + length - 4) != length) {
      return ::testing::AssertionFailure() << "bad block length at " << offset;
    }
    if (offset == 0 && (type != 0x0A0D0D0A || le32(file, 8) != 0x1A2B3C4D)) {
      return ::testing::AssertionFailure() << "no section header first";
    }
    if (type == 1) {
      *linkType = uint16_t(le32(file, offset + 8));
      ++interfaces;
    } else if (type == 6) {
      if (interfaces != 1 || le32(file, offset + 8) != 0) {
        return ::testing::AssertionFailure() << "packet of no interface";
      }
      Packet packet;
      packet.timeNs = uint64_t(le32(file, offset + 12)) << 32 | le32(file, offset + 16);
      uint32_t captured = le32(file, offset + 20);
      packet.originalLength = le32(file, offset + 24);
      if (captured > length - 32 || captured > packet.originalLength) {
        return ::testing::AssertionFailure() << "bad captured length";
      }
      packet.data.assign(file.begin() + offset + 28, file.begin() + offset + 28 + captured);
      packets->push_back(std::move(packet));
    }
    offset += length;
  }
  return ::testing::AssertionSuccess();
}

TEST(WatchTest, CaptureIsPcapngWithTimesAndPayloadsCutAtTheSnapLength) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"watched=t.IWatched"}));
  std::string path = system.directory() + "/calls.pcapng";
  std::unique_ptr<ChildProcess> capture =
      startWatcher(system, {"capture", "watched", "-w", path, "--snaplen", "16"}, 1);
  ASSERT_TRUE(capture);
  sp<IBinder> service = findService(system, "watched");
  ASSERT_NE(service, nullptr);
  Parcel large = bytesParcel(100);
  Parcel small = bytesParcel(12);  // under the snap length
  Parcel reply;
  uint64_t before = wallNs();
  ASSERT_EQ(service->sendTransaction(21, large, &reply, 0), OK);
  ASSERT_EQ(service->sendTransaction(22, small, &reply, 0), OK);
  uint64_t after = wallNs();
  ProcessResult stopped = capture->stop(SIGTERM, RUN_DEADLINE_MS);
  ASSERT_TRUE(stopped.exited && stopped.status == 0) << stopped.describe();

  uint16_t linkType = 0;
  std::vector<Packet> packets;
  ASSERT_TRUE(readPcapng(path, &linkType, &packets));
  EXPECT_EQ(linkType, CAPTURE_LINK_TYPE);
  // Each packet: the link header, whose length is at offset 2, then the frame.
  struct Seen {
    uint8_t direction;
    uint8_t kind;
    uint32_t arg;
    uint32_t length;
    std::vector<uint8_t> payload;
    uint64_t timeNs;
    bool whole;
  };
  std::vector<Seen> seen;
  for (const Packet& packet : packets) {
    ASSERT_GE(packet.data.size(), 24u + 16u);
    size_t link = size_t(packet.data[2]) | size_t(packet.data[3]) << 8;
    ASSERT_LE(link + 16, packet.data.size());
    Seen item;
    item.direction = packet.data[1];
    item.kind = packet.data[link + 5];
    item.arg = le32(packet.data, link + 8);
    item.length = le32(packet.data, link + 12);
    item.payload.assign(packet.data.begin() + link + 16, packet.data.end());
    item.timeNs = packet.timeNs;
    item.whole = packet.originalLength == link + 16 + item.length;
    EXPECT_TRUE(item.whole);
    seen.push_back(item);
  }
  // The lookup's event, then each call as its request and its reply.
  std::string listed;
  for (const Seen& item : seen) {
    listed += " " + std::to_string(item.direction) + "/" + std::to_string(item.kind) + "/" +
              std::to_string(item.arg);
  }
  ASSERT_EQ(seen.size(), 5u) << "direction/kind/arg:" << listed;
  EXPECT_EQ(seen[0].direction, 3);
  EXPECT_EQ(seen[0].kind, 9);
  EXPECT_EQ(seen[0].arg, 4u);
  std::vector<uint8_t> largeBytes = bytesOf(large);
  std::vector<uint8_t> cut(largeBytes.begin(), largeBytes.begin() + 16);
  const Seen expected[] = {
      {1, 16, 21, 100, cut, 0, true},
      {2, 0x90, 0, 100, cut, 0, true},
      {1, 16, 22, 12, bytesOf(small), 0, true},
      {2, 0x90, 0, 12, bytesOf(small), 0, true},
  };
  for (size_t i = 0; i < 4; ++i) {
    const Seen& got = seen[i + 1];
    EXPECT_EQ(got.direction, expected[i].direction) << i;
    EXPECT_EQ(got.kind, expected[i].kind) << i;
    EXPECT_EQ(got.arg, expected[i].arg) << i;
    EXPECT_EQ(got.length, expected[i].length) << i;
    EXPECT_EQ(got.payload, expected[i].payload) << i;
    EXPECT_GE(got.timeNs, before) << i;
    EXPECT_LE(got.timeNs, after) << i;
    if (i % 2 == 1) {
      EXPECT_GE(got.timeNs, seen[i].timeNs) << i;
    }
  }
  EXPECT_LE(seen[2].timeNs, seen[3].timeNs);

#ifdef IPCPOKE_TSHARK
  // The shipped dissector reads the same file.
  ProcessResult dissected =
      system.runProgram(IPCPOKE_TSHARK, {"-X", "lua_script:" IPCPOKE_DISSECTOR,
                                         "-r", path,
                                         "-T", "fields",
                                         "-e", "ipcpoke.direction",
                                         "-e", "ipcpoke.service",
                                         "-e", "ipcpoke.kind",
                                         "-e", "ipcpoke.code",
                                         "-e", "ipcpoke.status",
                                         "-e", "ipcpoke.length",
                                         "-e", "ipcpoke.captured",
                                         "-e", "ipcpoke.event.name",
                                         "-e", "_ws.expert.message"},
                        {"HOME=" + system.directory()});
  ASSERT_EQ(dissected.status, 0) << dissected.describe();
  std::string head = "1\twatched\t0x10\t";
  std::string back = "2\twatched\t0x90\t\t0\t";
  std::string cutNote = "\tPayload cut at the snap length\n";
  EXPECT_EQ(dissected.out, "3\t\t0x09\t\t0\t48\t48\twatched\t\n" + head + "21\t\t100\t16\t" +
                               cutNote + back + "100\t16\t" + cutNote + head +
                               "22\t\t12\t12\t\t\n" + back + "12\t12\t\t\n")
      << dissected.describe();
#endif
}

// A capture names the methods of described services in each packet's link header, and leaves the
// name out for an undescribed service and for the platform's own codes.
TEST(WatchTest, CaptureNamesTheMethodsOfDescribedServices) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo", "calc"}));
  std::string path = system.directory() + "/calls.pcapng";
  std::unique_ptr<ChildProcess> capture = startWatcher(system, {"capture", "-w", path}, 1);
  ASSERT_TRUE(capture);
  ASSERT_EQ(system.runProgram(CTL, {"call", "calc", "add", "2", "40"}).status, 0);
  ASSERT_EQ(system.runTool({"call", "echo", "1", "i32", "5"}).status, 0);
  ProcessResult stopped = capture->stop(SIGTERM, RUN_DEADLINE_MS);
  ASSERT_TRUE(stopped.exited && stopped.status == 0) << stopped.describe();

  uint16_t linkType = 0;
  std::vector<Packet> packets;
  ASSERT_TRUE(readPcapng(path, &linkType, &packets));
  // A service's calls wait while it is asked for its definition, so by time.
  std::vector<std::pair<uint64_t, std::string>> requests;
  for (const Packet& packet : packets) {
    ASSERT_GE(packet.data.size(), 24u + 16u);
    size_t link = size_t(packet.data[2]) | size_t(packet.data[3]) << 8;
    // The requests, and of them the TRANSACTION frames.
    if (packet.data[1] != 1 || packet.data[link + 5] != 16) continue;
    Parcel names;
    names.setData(packet.data.data() + 24, link - 24);
    String16 service;
    String16 method;
    bool serviceNull = true;
    bool methodNull = true;
    ASSERT_EQ(names.readString16(&service, &serviceNull), OK);
    ASSERT_EQ(names.readString16(&method, &methodNull), OK);
    requests.emplace_back(packet.timeNs,
                          std::string(String8::fromUtf16(service).c_str()) + "/" +
                              (methodNull ? "-" : String8::fromUtf16(method).c_str()) + "/" +
                              std::to_string(le32(packet.data, link + 8)));
  }
  std::stable_sort(requests.begin(), requests.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string listed;
  for (const auto& request : requests) listed += request.second + " ";
  // ipcpokectl asks calc for its definition, ipcpoke asks echo its interface name.
  EXPECT_EQ(listed, "calc/-/1598309702 calc/add/1 echo/-/1598968902 echo/-/1 ");

#ifdef IPCPOKE_TSHARK
  // The shipped dissector shows the name, in the request's packet and in the reply's.
  ProcessResult dissected =
      system.runProgram(IPCPOKE_TSHARK, {"-X", "lua_script:" IPCPOKE_DISSECTOR, "-r", path,
                                         "-Y", "ipcpoke.method", "-T", "fields",
                                         "-e", "ipcpoke.service", "-e", "ipcpoke.method",
                                         "-e", "ipcpoke.code"},
                        {"HOME=" + system.directory()});
  ASSERT_EQ(dissected.status, 0) << dissected.describe();
  EXPECT_EQ(dissected.out, "calc\tadd\t1\ncalc\tadd\t\n") << dissected.describe();
#endif
}

}  // namespace
}  // namespace ipcpoke::harness
