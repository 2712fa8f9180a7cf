// ManagerSession against a bad manager played in-process: each case is what a scripted fake
// answers a session's requests, and the request either takes it whole or fails with the session
// closed. Listings page through LIST and LIST_OWNERS (each page asked after the last name the
// session holds), a lost manager fails the whole listing, and an event stream is read with its
// reasons.
#include "ipcpoke/manager_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipcpoke/parcel.h"
#include "support/fake_manager.h"
#include "support/frame_bytes.h"
#include "support/scratch_directory.h"
#include "wire/frame.h"

namespace ipcpoke {
namespace {

using support::joined;
using support::listPage;
using support::managerReply;

using Answer = std::optional<std::vector<uint8_t>>;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const Parcel& parcel) {
  return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

// A page of owners: each entry's name, pid, uid and command; `cutAfter` leaves out everything
// after that many fields of the last entry (4 keeps it whole), `nullCommand` writes its command
// as a null string.
struct Owner {
  std::u16string name;
  int32_t pid;
  uint32_t uid;
  std::u16string command;
};
Bytes ownersPage(const std::vector<Owner>& owners, bool more = false, int cutAfter = 4,
                 bool nullCommand = false) {
  Parcel page;
  page.writeInt32(more ? 1 : 0);
  page.writeInt32(int32_t(owners.size()));
  for (size_t i = 0; i < owners.size(); ++i) {
    int fields = i + 1 == owners.size() ? cutAfter : 4;
    const Owner& owner = owners[i];
    if (fields > 0) page.writeString16(owner.name.data(), owner.name.size());
    if (fields > 1) page.writeInt32(owner.pid);
    if (fields > 2) page.writeUint32(owner.uid);
    if (fields > 3) {
      if (nullCommand) {
        page.writeNullString16();
      } else {
        page.writeString16(owner.command.data(), owner.command.size());
      }
    }
  }
  return bytesOf(page);
}

// The answers to one case's requests, in order, and the requests the fake saw; past the last
// answer the connection is closed.
class Script {
 public:
  void play(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> hold(mutex_);
    answers_ = std::move(answers);
    next_ = 0;
    seen_.clear();
  }
  Answer answer(const support::FakeRequest& request) {
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.push_back(request);
    if (next_ >= answers_.size()) return std::nullopt;
    return answers_[next_++];
  }
  // Each request as "KIND:NAME", the name "-" for a null one.
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> out;
    for (const support::FakeRequest& request : seen_) {
      std::string name =
          request.isNull ? "-" : std::string(request.name.begin(), request.name.end());
      out.push_back(std::to_string(request.kind) + ":" + name);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  size_t next_ = 0;
  std::vector<support::FakeRequest> seen_;
};

class ManagerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { startFake(); }
  void startFake() {
    fake_ = std::make_unique<support::FakeManager>(
        path_, [this](const support::FakeRequest& r) { return script_.answer(r); });
    ASSERT_TRUE(fake_->listening());
  }
  // A session connected to the fake, which now answers with `answers`.
  void connect(std::vector<Answer> answers) {
    script_.play(std::move(answers));
    ASSERT_EQ(session_.connect(path_.c_str(), 1000), ManagerReach::REACHED);
  }

  support::ScratchDirectory dir_{"ipcpoke-session"};
  std::string path_ = dir_.path() + "/manager.sock";
  Script script_;
  std::unique_ptr<support::FakeManager> fake_;
  ManagerSession session_;
};

constexpr int WAIT_MS = 5000;

const std::string LIST = std::to_string(FRAME_LIST);
const std::string OWNERS = std::to_string(FRAME_LIST_OWNERS);

TEST_F(ManagerSessionTest, ListingsPageThroughAndFailWholeOnWhatMakesNoSense) {
  auto names = [](const Bytes& page) -> Answer { return managerReply(FRAME_LIST_REPLY, OK, page); };
  auto owners = [](const Bytes& page) -> Answer {
    return managerReply(FRAME_LIST_OWNERS_REPLY, OK, page);
  };
  const Owner A = {u"a", 10, 1000, u"host-a"};
  const Owner B = {u"b", 11, 0, u""};
  const Owner C = {u"c", 12, 65534, u"host-c"};
  struct Case {
    const char* what;
    bool ofOwners;  // listOwners, or listNames
    std::vector<Answer> answers;
    status_t expected;
    std::vector<std::string> asked;  // every request the fake saw
  };
  const Case cases[] = {
      {"three pages", false,
       {names(listPage({u"a", u"b"}, true)), names(listPage({u"c"}, true)), names(listPage({}))},
       OK, {LIST + ":-", LIST + ":b", LIST + ":c"}},
      {"an error status", false, {managerReply(FRAME_LIST_REPLY, LIMIT_REACHED)}, LIMIT_REACHED,
       {LIST + ":-"}},
      // Once passed on as status 3, which no reply may carry.
      {"a status the protocol does not define", false, {managerReply(FRAME_LIST_REPLY, 3)},
       PROTOCOL_ERROR, {LIST + ":-"}},
      {"the manager lost between pages", false, {names(listPage({u"a"}, true))}, DEAD_OBJECT,
       {LIST + ":-", LIST + ":a"}},
      {"a reply of another kind", false, {managerReply(FRAME_STATUS_REPLY, OK, listPage({}))},
       PROTOCOL_ERROR, {LIST + ":-"}},
      {"a page that goes back", false,
       {names(listPage({u"b"}, true)), names(listPage({u"a"}))}, PROTOCOL_ERROR,
       {LIST + ":-", LIST + ":b"}},
      {"more promised on an empty page", false, {names(listPage({}, true))}, PROTOCOL_ERROR,
       {LIST + ":-"}},
      {"a page cut short", false, {names(Bytes{0, 0, 0, 0})}, PROTOCOL_ERROR, {LIST + ":-"}},
      {"owners over two pages", true, {owners(ownersPage({A, B}, true)), owners(ownersPage({C}))},
       OK, {OWNERS + ":-", OWNERS + ":b"}},
      {"owners lost between pages", true, {owners(ownersPage({A}, true))}, DEAD_OBJECT,
       {OWNERS + ":-", OWNERS + ":a"}},
      {"an owner without a command", true, {owners(ownersPage({A, B}, false, 3))},
       PROTOCOL_ERROR, {OWNERS + ":-"}},
      {"an owner without a uid", true, {owners(ownersPage({A}, false, 2))}, PROTOCOL_ERROR,
       {OWNERS + ":-"}},
      {"a null command", true, {owners(ownersPage({A}, false, 4, true))}, PROTOCOL_ERROR,
       {OWNERS + ":-"}},
      {"owners out of order", true, {owners(ownersPage({B, A}))}, PROTOCOL_ERROR,
       {OWNERS + ":-"}},
      {"owners counted beyond the page", true,
       {owners(joined({Bytes{0, 0, 0, 0, 2, 0, 0, 0}, Bytes(24, 0)}))}, PROTOCOL_ERROR,
       {OWNERS + ":-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect(c.answers);
    status_t got;
    std::vector<std::u16string> listed;
    if (c.ofOwners) {
      std::vector<ServiceOwner> found = {ServiceOwner()};
      got = session_.listOwners(&found, WAIT_MS);
      for (const ServiceOwner& owner : found) listed.emplace_back(owner.name.view());
      if (got == OK) {
        ASSERT_EQ(found.size(), 3u);
        EXPECT_EQ(found[0].pid, 10);
        EXPECT_EQ(found[0].uid, 1000u);
        EXPECT_EQ(std::u16string(found[0].command.view()), u"host-a");
        EXPECT_EQ(found[1].uid, 0u);
        EXPECT_EQ(std::u16string(found[1].command.view()), u"");
        EXPECT_EQ(found[2].uid, 65534u);
      }
    } else {
      Vector<String16> found;
      found.add(String16("stale"));
      got = session_.listNames(&found, WAIT_MS);
      for (size_t i = 0; i < found.size(); ++i) listed.emplace_back(found[i].view());
    }
    EXPECT_EQ(got, c.expected);
    // A listing is taken whole or not at all.
    const std::vector<std::u16string> whole = {u"a", u"b", u"c"};
    EXPECT_EQ(listed, got == OK ? whole : std::vector<std::u16string>());
    EXPECT_EQ(session_.isConnected(), got == OK);
    EXPECT_EQ(script_.seen(), c.asked);
  }
}

TEST_F(ManagerSessionTest, StatusIsReadFieldByField) {
  auto status = [](int fields, int32_t extra) {
    Parcel payload;
    payload.writeInt32(4242);
    for (int i = 0; i < fields; ++i) payload.writeUint32(uint32_t(100 + i));
    if (extra != 0) payload.writeInt32(extra);
    return Answer(managerReply(FRAME_STATUS_REPLY, OK, bytesOf(payload)));
  };
  struct Case {
    const char* what;
    Answer answer;
    status_t expected;
  };
  const Case cases[] = {
      {"every field", status(10, 0), OK},
      {"fields a later manager added", status(10, 77), OK},
      {"a field short", status(9, 0), PROTOCOL_ERROR},
      {"an error status", managerReply(FRAME_STATUS_REPLY, PERMISSION_DENIED), PERMISSION_DENIED},
      {"no answer", std::nullopt, DEAD_OBJECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect({c.answer});
    ManagerStatus got;
    EXPECT_EQ(session_.queryStatus(&got, WAIT_MS), c.expected);
    EXPECT_EQ(session_.isConnected(), c.expected == OK);
    if (c.expected == OK) {
      EXPECT_EQ(got.pid, 4242);
      EXPECT_EQ(got.uid, 100u);
      EXPECT_EQ(got.maxNamesPerConnection, 109u);
    }
  }
}

TEST_F(ManagerSessionTest, WaitingTakesOneAnswerForEachName) {
  const Answer found = managerReply(FRAME_WAIT_REPLY, OK);
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    status_t expected;
  };
  const Case cases[] = {
      {"both names", {found, found}, OK},
      // A session that waited for one answer before asking the next would wait here for ever.
      {"both answered once both are asked", {Bytes(), joined({*found, *found})}, OK},
      {"an error for one", {found, managerReply(FRAME_WAIT_REPLY, BAD_VALUE)}, BAD_VALUE},
      {"a reply of another kind",
       {managerReply(FRAME_LIST_REPLY, OK, listPage({})), found},
       PROTOCOL_ERROR},
      {"the manager lost", {found}, DEAD_OBJECT},
  };
  Vector<String16> names;
  names.add(String16("one"));
  names.add(String16("two"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake goes with each case: a request of the last case still in flight to it is not
    // taken for this one's.
    fake_.reset();
    startFake();
    connect(c.answers);
    EXPECT_EQ(session_.waitForNames(names, WAIT_MS), c.expected);
    EXPECT_EQ(session_.isConnected(), c.expected == OK);
  }
}

// One EVENT frame: `code` in its arg, and the payload the manager writes, a null name or reason
// where the pointer is null.
Bytes eventFrame(uint32_t code, uint32_t seconds, int32_t microseconds, const char16_t* name,
                 const char16_t* reason, size_t cut = 0) {
  Parcel payload;
  payload.writeUint32(seconds);
  payload.writeInt32(microseconds);
  payload.writeUint32(65534);
  payload.writeInt32(321);
  payload.writeInt32(LIMIT_REACHED);
  payload.writeUint32(3);
  auto text = [&](const char16_t* units) {
    if (units == nullptr) {
      payload.writeNullString16();
    } else {
      payload.writeString16(units, std::char_traits<char16_t>::length(units));
    }
  };
  text(name);
  text(reason);
  Bytes body = bytesOf(payload);
  body.resize(body.size() - cut);
  return support::frameOf(FRAME_EVENT, code, body);
}

TEST_F(ManagerSessionTest, EventsAreReadWithTheirNamesAndReasons) {
  const Bytes monitoring = managerReply(FRAME_MONITOR_REPLY, OK);
  struct Case {
    const char* what;
    Bytes sent;  // after the MONITOR reply
    status_t expected;
    ManagerEventType type = ManagerEventType::REGISTERED;
    int64_t seconds = 0;
    bool hasName = false;
    std::u16string name = u"";
    std::u16string reason = u"";
  };
  const Case cases[] = {
      {"a peer dropped for a reason", eventFrame(6, 1000, 5, nullptr, u"stalled request"), OK,
       ManagerEventType::PEER_DROPPED, 1000, false, u"", u"stalled request"},
      {"a name gone with a reason", eventFrame(3, 1000, 5, u"echo", u"replaced"), OK,
       ManagerEventType::NAME_GONE, 1000, true, u"echo", u"replaced"},
      {"a name gone with its connection", eventFrame(3, 1000, 5, u"echo", nullptr), OK,
       ManagerEventType::NAME_GONE, 1000, true, u"echo", u""},
      {"a code a later manager added, passed over",
       joined({eventFrame(99, 1, 0, u"x", u"y"), eventFrame(8, 2, 0, u"echo", u"full")}), OK,
       ManagerEventType::LOOKUP_REFUSED, 2, true, u"echo", u"full"},
      {"seconds past 2038", eventFrame(1, 0xF0000000u, 999999, u"echo", nullptr), OK,
       ManagerEventType::REGISTERED, int64_t{0xF0000000u}, true, u"echo", u""},
      {"a microsecond count of a whole second", eventFrame(1, 1, 1000000, u"echo", nullptr),
       PROTOCOL_ERROR},
      {"a reason cut short", eventFrame(6, 1, 0, nullptr, u"stalled", 4), PROTOCOL_ERROR},
      {"a frame of another kind", managerReply(FRAME_LIST_REPLY, OK, listPage({})),
       PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect({joined({monitoring, c.sent})});
    ASSERT_EQ(session_.startMonitor(WAIT_MS), OK);
    ManagerEventRecord event;
    ASSERT_EQ(session_.nextEvent(&event, WAIT_MS), c.expected);
    EXPECT_EQ(session_.isConnected(), c.expected == OK);
    if (c.expected != OK) continue;
    EXPECT_EQ(event.type, c.type);
    EXPECT_EQ(event.seconds, c.seconds);
    EXPECT_EQ(event.uid, 65534u);
    EXPECT_EQ(event.pid, 321);
    EXPECT_EQ(event.status, LIMIT_REACHED);
    EXPECT_EQ(event.names, 3u);
    EXPECT_EQ(event.hasName, c.hasName);
    EXPECT_EQ(std::u16string(event.name.view()), c.name);
    EXPECT_EQ(std::u16string(event.reason.view()), c.reason);
    // Nothing more has come: only the wait ran out, and the session stays.
    EXPECT_EQ(session_.nextEvent(&event, 0), TIMED_OUT);
    EXPECT_TRUE(session_.isConnected());
  }

  connect({managerReply(FRAME_MONITOR_REPLY, PERMISSION_DENIED)});
  EXPECT_EQ(session_.startMonitor(WAIT_MS), PERMISSION_DENIED);
  EXPECT_FALSE(session_.isConnected());

  // A manager that goes while it is watched ends the stream.
  connect({monitoring});
  ASSERT_EQ(session_.startMonitor(WAIT_MS), OK);
  fake_.reset();
  ManagerEventRecord event;
  EXPECT_EQ(session_.nextEvent(&event, WAIT_MS), DEAD_OBJECT);
  EXPECT_FALSE(session_.isConnected());
  EXPECT_EQ(session_.nextEvent(&event, 0), NOT_CONNECTED);
}

// A manager lost in the middle of a survey leaves every name it had not answered unanswered,
// at once rather than at the deadline.
TEST_F(ManagerSessionTest, ASurveyEndsWhenTheManagerIsLost) {
  script_.play({managerReply(FRAME_LOOKUP_REPLY, NAME_NOT_FOUND)});
  // A survey that missed the loss would wait out this deadline; the test gives up far sooner,
  // leaving it behind on a thread of its own with everything it uses.
  constexpr int LONG_MS = 3600 * 1000;
  struct Survey {
    std::string path;
    Vector<String16> names;
    Vector<String16> interfaces;
    std::vector<bool> answered;
    std::promise<void> done;
  };
  auto survey = std::make_shared<Survey>();
  survey->path = path_;
  for (const char* name : {"a", "b", "c"}) survey->names.add(String16(name));
  std::future<void> surveyed = survey->done.get_future();
  std::thread([survey] {
    queryInterfaceNames(survey->path.c_str(), survey->names, {}, LONG_MS, &survey->interfaces,
                        &survey->answered);
    survey->done.set_value();
  }).detach();
  ASSERT_EQ(surveyed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the survey went on without its manager";
  EXPECT_EQ(survey->answered, std::vector<bool>(3, false));
  EXPECT_EQ(survey->interfaces.size(), 3u);
  const std::string LOOKUP = std::to_string(FRAME_LOOKUP);
  EXPECT_EQ(script_.seen(), (std::vector<std::string>{LOOKUP + ":a", LOOKUP + ":b"}));
}

}  // namespace
}  // namespace ipcpoke
