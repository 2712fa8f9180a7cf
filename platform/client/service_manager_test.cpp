// The client's listing against a bad manager played in-process: each case is the pages a
// scripted fake answers, and the listing either takes them all or fails whole, empty, with the
// manager blamed, and starts afresh on the next request.
#include "ipcpoke/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipcpoke/parcel.h"
#include "support/fake_manager.h"
#include "support/frame_bytes.h"
#include "support/scratch_directory.h"
#include "wire/frame.h"

namespace ipcpoke {
namespace {

using support::listPage;
using support::managerReply;

using Answer = std::optional<std::vector<uint8_t>>;

// A page as a manager might write it, sound or not: `more`, `count`, the names (a null one
// where `nullAt` says), and any bytes after them.
std::vector<uint8_t> rawPage(int32_t more, int32_t count, const std::vector<std::u16string>& names,
                             int nullAt = -1, const std::vector<uint8_t>& trailing = {}) {
  Parcel page;
  page.writeInt32(more);
  page.writeInt32(count);
  for (size_t i = 0; i < names.size(); ++i) {
    if (int(i) == nullAt) {
      page.writeNullString16();
    } else {
      page.writeString16(names[i].data(), names[i].size());
    }
  }
  std::vector<uint8_t> bytes(page.data(), page.data() + page.dataSize());
  bytes.insert(bytes.end(), trailing.begin(), trailing.end());
  return bytes;
}

Answer listReply(const std::vector<uint8_t>& page) { return managerReply(FRAME_LIST_REPLY, OK, page); }

std::vector<std::u16string> namesOf(const Vector<String16>& names) {
  std::vector<std::u16string> out;
  for (size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i].view());
  return out;
}

// The answers to one listing's requests, in order; past the last, the connection is closed.
class ScriptedListing {
 public:
  void play(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> hold(mutex_);
    answers_ = std::move(answers);
    next_ = 0;
  }
  Answer answer(const support::FakeRequest& request) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (request.kind != FRAME_LIST || next_ >= answers_.size()) return std::nullopt;
    return answers_[next_++];
  }

 private:
  std::mutex mutex_;
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

TEST(ServiceManagerListingTest, TakesSoundPagesAndRefusesWhatMakesNoSense) {
  support::ScratchDirectory dir("ipcpoke-listing");
  const std::string path = dir.path() + "/manager.sock";
  ScriptedListing script;
  support::FakeManager fake(path, [&](const support::FakeRequest& r) { return script.answer(r); });
  ASSERT_TRUE(fake.listening());
  ASSERT_EQ(setenv(MANAGER_SOCKET_ENV, path.c_str(), 1), 0);
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);

  const std::vector<std::u16string> ABC = {u"a", u"b", u"c"};
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    status_t expected;
  };
  const Case cases[] = {
      {"two pages", {listReply(listPage({u"a", u"b"}, true)), listReply(listPage({u"c"}))}, OK},
      {"an error status", {managerReply(FRAME_LIST_REPLY, LIMIT_REACHED)}, LIMIT_REACHED},
      {"a positive status", {managerReply(FRAME_LIST_REPLY, 3, listPage({}))}, PROTOCOL_ERROR},
      {"a reply of another kind", {managerReply(FRAME_WAIT_REPLY, OK)}, PROTOCOL_ERROR},
      {"more that is neither 0 nor 1", {listReply(rawPage(2, 1, {u"a"}))}, PROTOCOL_ERROR},
      {"a negative count", {listReply(rawPage(0, -1, {u"a"}))}, PROTOCOL_ERROR},
      {"more names counted than the page holds", {listReply(rawPage(0, 3, {u"a"}))},
       PROTOCOL_ERROR},
      {"fewer names counted than the page holds", {listReply(rawPage(0, 1, {u"a", u"b"}))},
       PROTOCOL_ERROR},
      {"a null name", {listReply(rawPage(0, 2, {u"a", u"b"}, 1))}, PROTOCOL_ERROR},
      {"bytes after the names", {listReply(rawPage(0, 1, {u"a"}, -1, {0, 0, 0, 0}))},
       PROTOCOL_ERROR},
      {"names out of order", {listReply(listPage({u"b", u"a"}))}, PROTOCOL_ERROR},
      {"a name twice", {listReply(listPage({u"a", u"a"}))}, PROTOCOL_ERROR},
      {"a page that goes back",
       {listReply(listPage({u"b"}, true)), listReply(listPage({u"a"}))},
       PROTOCOL_ERROR},
      // Would page for ever: each request would ask again after the same name.
      {"more promised on an empty page", {listReply(listPage({}, true))}, PROTOCOL_ERROR},
      {"closed between pages", {listReply(listPage({u"a"}, true))}, DEAD_OBJECT},
      {"sound again after all of that",
       {listReply(listPage({u"a"}, true)), listReply(listPage({u"b", u"c"}))},
       OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script.play(c.answers);
    RequestStatus outcome;
    Vector<String16> names = manager->serviceNames(&outcome);
    EXPECT_EQ(outcome.status, c.expected);
    EXPECT_EQ(outcome.managerFailed, c.expected != OK);
    EXPECT_EQ(namesOf(names), c.expected == OK ? ABC : std::vector<std::u16string>());
  }
}

}  // namespace
}  // namespace ipcpoke
