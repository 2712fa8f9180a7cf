// A manager that fails while a command asks it must never look like one that simply has no such
// name: check, list and call each say "Lost the service manager" (status 20) or, for a lookup the
// manager refused, "Lookup of NAME failed" (status 10).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_manager.h"
#include "support/frame_bytes.h"
#include "harness/private_system.h"
#include "harness/sanitized_build.h"
#include "harness/tool_case.h"
#include "wire/frame.h"

namespace ipcpoke::harness {
namespace {

using support::FakeManager;
using support::FakeRequest;
using support::listPage;
using support::managerReply;

using Answer = std::optional<std::vector<uint8_t>>;

const std::string LOST = "ipcpoke: Lost the service manager: ";

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A listing page whose count claims one name more than it holds.
std::vector<uint8_t> pageShortOfItsNames() {
  std::vector<uint8_t> page = listPage({u"a"});
  page[4] = 2;  // the count, little-endian, after the `more` word
  return managerReply(FRAME_LIST_REPLY, OK, page);
}

// How a fake manager answers every lookup and every listing, and what check and call (which only
// look up) and list must then give on standard error. Standard output stays empty throughout.
struct FakeFault {
  const char* what;
  Answer lookup;
  Answer list;
  std::string lookupErr;
  int lookupStatus;
  std::string listErr;
  int listStatus;
};

TEST(ManagerFailureTest, EachFaultForEachCommand) {
  const std::string malformed = LOST + "PROTOCOL_ERROR (-71)\n";
  const FakeFault faults[] = {
      {"the connection closed after the request", std::nullopt, std::nullopt,
       LOST + "DEAD_OBJECT (-32)\n", 20, LOST + "DEAD_OBJECT (-32)\n", 20},
      // A refused lookup concerns that one name; a refused listing leaves nothing to list.
      {"error answers", managerReply(FRAME_LOOKUP_REPLY, LIMIT_REACHED),
       managerReply(FRAME_LIST_REPLY, PERMISSION_DENIED),
       "ipcpoke: Lookup of echo failed: LIMIT_REACHED (-87)\n", 10,
       LOST + "PERMISSION_DENIED (-1)\n", 20},
      {"a reply of another kind", managerReply(FRAME_LIST_REPLY, OK, listPage({})),
       managerReply(FRAME_LOOKUP_REPLY, NAME_NOT_FOUND), malformed, 20, malformed, 20},
      {"a found name without its descriptor; a page short of its names",
       managerReply(FRAME_LOOKUP_REPLY, OK), pageShortOfItsNames(), malformed, 20, malformed, 20},
      {"a positive status", managerReply(FRAME_LOOKUP_REPLY, 5),
       managerReply(FRAME_LIST_REPLY, 5, listPage({})), malformed, 20, malformed, 20},
      {"bytes that are not a frame", bytesOf(std::string(16, 'x')), bytesOf(std::string(16, 'x')),
       malformed, 20, malformed, 20},
  };
  for (const FakeFault& fault : faults) {
    SCOPED_TRACE(fault.what);
    PrivateSystem system;
    FakeManager fake(system.socketPath(), [&fault](const FakeRequest& request) {
      return request.kind == FRAME_LIST ? fault.list : fault.lookup;
    });
    ASSERT_TRUE(fake.listening());
    expectToolCases(
        system, {
                    {{"check", "echo"}, "", fault.lookupErr, fault.lookupStatus},
                    {{"call", "echo", "1", "i32", "5"}, "", fault.lookupErr, fault.lookupStatus},
                    {{"list"}, "", fault.listErr, fault.listStatus},
                });
  }
}

// The names came, then the lookups go wrong one by one: a name that is gone gets empty brackets,
// a refused one its line and then a message, and a lost manager ends the listing after the lines
// already written. A name is shown in the message as in its line.
TEST(ManagerFailureTest, ListingEndsWhereTheManagerIsLost) {
  PrivateSystem system;
  FakeManager fake(system.socketPath(), [](const FakeRequest& request) -> Answer {
    if (request.kind == FRAME_LIST) {
      return managerReply(FRAME_LIST_REPLY, OK,
                          listPage({u"a-gone", u"b\nrefused", u"c-lost", u"d-never"}));
    }
    if (request.name == u"a-gone") return managerReply(FRAME_LOOKUP_REPLY, NAME_NOT_FOUND);
    if (request.name == u"b\nrefused") return managerReply(FRAME_LOOKUP_REPLY, LIMIT_REACHED);
    return std::nullopt;
  });
  ASSERT_TRUE(fake.listening());
  expectCombinedCases(system, {{{"list"},
                                "Found 4 services:\n"
                                "0\ta-gone: []\n"
                                "1\tb\\x0arefused: []\n"
                                "ipcpoke: Lookup of b\\x0arefused failed: LIMIT_REACHED (-87)\n" +
                                    LOST + "DEAD_OBJECT (-32)\n",
                                20}});
}

// With no descriptor free, the handle a lookup answers cannot be taken in: that lookup fails,
// and the manager connection stays in step for the next one.
TEST(ManagerFailureTest, TooFewDescriptorsToTakeAHandle) {
  if (SANITIZED_BUILD) {
    GTEST_SKIP() << "the sanitizer runtimes open descriptors of their own (a pipe to check memory "
                    "before each new type is verified), which four cannot hold";
  }
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"echo=t.IEcho", "adder=t.IAdder"}));
  const std::string refused = "ipcpoke: Lookup of echo failed: LIMIT_REACHED (-87)\n";
  const ToolCase cases[] = {
      {{"check", "echo"}, "", refused, 10},
      {{"call", "echo", "1"}, "", refused, 10},
      {{"list"},
       "Found 2 services:\n0\tadder: []\n1\techo: []\n",
       "ipcpoke: Lookup of adder failed: LIMIT_REACHED (-87)\n" + refused,
       10},
  };
  for (const ToolCase& c : cases) {
    // Standard input, output and error and the manager connection: four descriptors, none spare.
    // Only descriptors below the limit count, so closing a stray 3 (a test runner may leave one
    // open) is enough.
    std::vector<std::string> args = {"-c", "exec 3<&- && ulimit -n 4 && exec \"$0\" \"$@\"",
                                     toolBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult got = system.runProgram("/bin/sh", args);
    EXPECT_EQ(got.out, c.out) << commandLine(c.args);
    EXPECT_EQ(got.err, c.err) << commandLine(c.args);
    EXPECT_EQ(got.status, c.status) << commandLine(c.args);
  }
  expectToolCases(system, {{{"check", "echo"}, "Service echo: found\n", "", 0}});
}

}  // namespace
}  // namespace ipcpoke::harness
