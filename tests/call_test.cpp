// `ipcpoke call`: one hand-built transaction and its reply, against the demo's services and the
// fixture's. An echo service replies the request unchanged, so its reply shows byte for byte what
// the tool sent; the expected reply is built with the same Parcel writes the request must consist
// of and rendered with Parcel::print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "ipcpoke/parcel.h"

namespace ipcpoke::harness {
namespace {

// Ten units, which is the 0000000a that opens the echo dumps below.
const std::u16string ECHO_INTERFACE = u"demo.IEcho";
// The tool prints this on standard output when a transaction fails as well as when a reply is
// empty, so the two differ only in the error text and the status.
const std::string EMPTY_RESULT = "Result: Parcel()\n";

// A call whose request comes back unchanged from an echo service.
struct EchoCase {
  std::vector<std::string> args;  // after "call SERVICE"
  std::vector<Value> sent;        // what follows the interface token
  std::string error = "";         // the argument error that ends the loop, if any
};

// Turns one case into the full expected run. The output is the printed request, because echo
// returns it as it came. An argument error adds the usage text after that result on standard
// output, its message on standard error and status 10; for "1 i32" the result is therefore a dump
// of the token alone.
ToolCase echoed(const std::string& service, const std::u16string& interfaceName,
                const EchoCase& c) {
  ToolCase tool;
  tool.args = {"call", service};
  tool.args.insert(tool.args.end(), c.args.begin(), c.args.end());
  tool.out = resultLine(requestOf(interfaceName, c.sent));
  if (!c.error.empty()) {
    tool.out += USAGE;
    tool.err = c.error + "\n";
    tool.status = 10;
  }
  return tool;
}

// Keeps the order of the cases and aims them all at one service and one token.
std::vector<ToolCase> echoedAll(const std::string& service, const std::u16string& interfaceName,
                                const std::vector<EchoCase>& cases) {
  std::vector<ToolCase> tools;
  for (const EchoCase& c : cases) tools.push_back(echoed(service, interfaceName, c));
  return tools;
}

// Expects a transaction that was sent and failed: an empty result but no usage text, since the
// arguments were good.
ToolCase failed(const std::vector<std::string>& args, const std::string& status) {
  return {args, EMPTY_RESULT, "ipcpoke: Transaction failed: " + status + "\n", 10};
}

// Expects no result line at all, because the tool gives up before it sends the transaction. `args`
// must hold the service name at index 1; at() throws if it is absent.
ToolCase missing(const std::vector<std::string>& args) {
  return {args, "", "ipcpoke: Service " + args.at(1) + " does not exist\n", 10};
}

// Outputs of a megabyte are compared without printing them whole.
void expectSameText(const std::string& got, const std::string& want) {
  if (got == want) return;
  // Ends at the first differing byte, or at the shorter length when one text is a prefix of the
  // other. It is thus within both texts, which keeps the substr calls below in range.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Shows up to 80 bytes before the difference and 80 from it on: a difference at 200 prints bytes
  // 120 to 279.
  size_t from = at < 80 ? 0 : at - 80;
  ADD_FAILURE() << "texts differ at byte " << at << " (" << got.size() << " bytes, " << want.size()
                << " expected)\n got: ..." << got.substr(from, 160) << "\nwant: ..."
                << want.substr(from, 160);
}

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a system
    // that is only half started. The manager comes first because services register with it.
    ASSERT_TRUE(system_.startManager());
    ASSERT_TRUE(system_.startDemo({}, {"echo", "adder"}));
  }

  // GoogleTest builds a new fixture object for each test, so names registered or services killed
  // in one test do not reach the next.
  PrivateSystem system_;
};

// The dumps are written out by hand instead of being built with Parcel::print, so a mistake in the
// printer cannot appear on both sides of the comparison and cancel out.
TEST_F(CallTest, RepliesPrintedAsText) {
  // The token takes 4 + 24 = 28 bytes: the count, ten units, the zero unit and two bytes of
  // padding. "hi" adds 4 + 8 = 12, which makes the 40 bytes of the first dump. An intent with no
  // fields set adds seven words to the token.
  expectToolCases(system_,
                  {
                      {{"call", "echo", "1", "s16", "hi"},
                       "Result: Parcel(\n"
                       "  0x00000000: 0000000a 00650064 006f006d 0049002e '....d.e.m.o...I.'\n"
                       "  0x00000010: 00630045 006f0068 00000000 00000002 'E.c.h.o.........'\n"
                       "  0x00000020: 00690068 00000000                   'h.i.....'\n"
                       ")\n",
                       "",
                       0},
                      {{"call", "echo", "1"},
                       "Result: Parcel(\n"
                       "  0x00000000: 0000000a 00650064 006f006d 0049002e '....d.e.m.o...I.'\n"
                       "  0x00000010: 00630045 006f0068 00000000          'E.c.h.o.....'\n"
                       ")\n",
                       "",
                       0},
                      {{"call", "echo", "1", "intent"},
                       "Result: Parcel(\n"
                       "  0x00000000: 0000000a 00650064 006f006d 0049002e '....d.e.m.o...I.'\n"
                       "  0x00000010: 00630045 006f0068 00000000 ffffffff 'E.c.h.o.........'\n"
                       "  0x00000020: ffffffff ffffffff 00000000 ffffffff '................'\n"
                       "  0x00000030: 00000000 ffffffff                   '........'\n"
                       ")\n",
                       "",
                       0},
                      {{"call", "adder", "1", "i32", "2", "i32", "40"},
                       "Result: Parcel(\n"
                       "  0x00000000: 0000002a                            '*...'\n"
                       ")\n",
                       "",
                       0},
                      {{"call", "echo", "1", "i32"},
                       "Result: Parcel(\n"
                       "  0x00000000: 0000000a 00650064 006f006d 0049002e '....d.e.m.o...I.'\n"
                       "  0x00000010: 00630045 006f0068 00000000          'E.c.h.o.....'\n"
                       ")\n" +
                           std::string(USAGE),
                       "ipcpoke: no integer supplied for 'i32'\n",
                       10},
                      {{"call", "adder", "2"},
                       "Result: Parcel()\n",
                       "ipcpoke: Transaction failed: UNKNOWN_TRANSACTION (-56)\n",
                       10},
                  });
}

// Integers are read as atoi reads them: leading space and a sign are accepted, reading stops at
// the first other character, and no digits give 0. The word after i32 or s16 is taken as its value
// even when it looks like an option, so "i32 i32" sends 0 and "s16 i32" sends the text "i32".
// Malformed UTF-8 becomes U+FFFD; the three bytes of an encoded surrogate become a single one.
TEST_F(CallTest, RequestsReadBackThroughEcho) {
  // The words after `intent` are read as key=value fields, with a run of '=' acting as one
  // separator: "==action==A==" sets action to A, and "action=a=b" keeps only a. A key without a
  // value clears its field, as "=action" does after "action=A". Unknown keys are skipped and case
  // matters, so "i32 5" after an intent sends nothing. A word with no key in it, such as "" or
  // "==", ends the intent and is then rejected as an unknown option.
  const std::vector<EchoCase> cases = {
      {{"1"}, {}},
      {{"x"}, {}},
      {{"1", "i32", "7"}, {7}},
      {{"1", "i32", "-7"}, {-7}},
      {{"1", "i32", "0"}, {0}},
      {{"1", "i32", "abc"}, {0}},
      {{"1", "i32", "12abc"}, {12}},
      {{"1", "i32", " 42"}, {42}},
      {{"1", "i32", "+3"}, {3}},
      {{"1", "i32", "2147483647"}, {INT32_MAX}},
      {{"1", "i32", "-2147483648"}, {INT32_MIN}},
      {{"1", "i32", "i32"}, {0}},
      {{"1", "i32", "1", "i32", "2", "i32", "3"}, {1, 2, 3}},
      {{"1", "s16", "hi"}, {u"hi"}},
      {{"1", "s16", ""}, {u""}},
      {{"1", "s16", "a"}, {u"a"}},
      {{"1", "s16", "abc"}, {u"abc"}},
      {{"1", "s16", "a b"}, {u"a b"}},
      {{"1", "s16", "-h"}, {u"-h"}},
      {{"1", "s16", "i32"}, {u"i32"}},
      {{"1", "s16", "caf\xc3\xa9"}, {u"caf\u00e9"}},
      {{"1", "s16", "\xf0\x9f\x98\x80"}, {u"\U0001F600"}},
      {{"1", "s16", "\xff"}, {u"\uFFFD"}},
      {{"1", "s16",
        "a\xff"
        "b"},
       {u"a\uFFFDb"}},
      {{"1", "s16", "ab\xc3"}, {u"ab\uFFFD"}},
      {{"1", "s16", "\xed\xa0\x80"}, {u"\uFFFD"}},
      {{"1", "null"}, {NullBinder{}}},
      {{"1", "null", "null"}, {NullBinder{}, NullBinder{}}},
      {{"1", "i32", "7", "s16", "hi", "null"}, {7, u"hi", NullBinder{}}},
      {{"1", "intent"}, {Intent{}}},
      {{"1", "intent", "action=A", "launchFlags=16", "data=D"},
       {Intent{.action = u"A", .data = u"D", .launchFlags = 16}}},
      {{"1", "intent", "type=text/plain", "component=pkg/.Main"},
       {Intent{.type = u"text/plain", .component = u"pkg/.Main"}}},
      {{"2", "intent", "action=VIEW", "data=demo://x", "launchFlags=16"},
       {Intent{.action = u"VIEW", .data = u"demo://x", .launchFlags = 16}}},
      {{"1", "intent", "action=a=b"}, {Intent{.action = u"a"}}},
      {{"1", "intent", "==action==A=="}, {Intent{.action = u"A"}}},
      {{"1", "intent", "action"}, {Intent{}}},
      {{"1", "intent", "action="}, {Intent{}}},
      {{"1", "intent", "data=D", "data="}, {Intent{}}},
      {{"1", "intent", "action=A", "=action"}, {Intent{}}},
      {{"1", "intent", "action=A", "action=B"}, {Intent{.action = u"B"}}},
      {{"1", "intent", "action=A", "i32", "5"}, {Intent{.action = u"A"}}},
      {{"1", "intent", "action=A", "intent", "data=D"}, {Intent{.action = u"A", .data = u"D"}}},
      {{"1", "intent", "launchFlags=-3"}, {Intent{.launchFlags = -3}}},
      {{"1", "intent", "launchFlags=7x"}, {Intent{.launchFlags = 7}}},
      {{"1", "intent", "launchFlags=0x10"}, {Intent{}}},
      {{"1", "intent", "launchFlags"}, {Intent{}}},
      {{"1", "intent", "launchFlags=16", "launchFlags"}, {Intent{}}},
      {{"1", "intent", "categories=a,b", "action=A"}, {Intent{.action = u"A"}}},
      {{"1", "intent", "categories"}, {Intent{}}},
      {{"1", "intent", "Action=A", "DATA=D", "launchflags=4", "foo=bar"}, {Intent{}}},
      {{"1", "intent", "action=caf\xc3\xa9", "data=\xff"},
       {Intent{.action = u"caf\u00e9", .data = u"\uFFFD"}}},
      {{"1", "i32", "1", "intent", "action=A"}, {1, Intent{.action = u"A"}}},
      {{"1", "null", "intent"}, {NullBinder{}, Intent{}}},
      // Argument errors: the request still goes out with what came before the bad word.
      {{"1", "i32"}, {}, "ipcpoke: no integer supplied for 'i32'"},
      {{"1", "s16"}, {}, "ipcpoke: no string supplied for 's16'"},
      {{"1", "i32", "5", "s16"}, {5}, "ipcpoke: no string supplied for 's16'"},
      {{"1", "null", "i32"}, {NullBinder{}}, "ipcpoke: no integer supplied for 'i32'"},
      {{"1", "i32", "5", "bogus", "i32", "6"}, {5}, "ipcpoke: unknown option bogus"},
      {{"1", "I32", "5"}, {}, "ipcpoke: unknown option I32"},
      {{"1", "s16", "hi", "NULL"}, {u"hi"}, "ipcpoke: unknown option NULL"},
      {{"1", "-h"}, {}, "ipcpoke: unknown option -h"},
      {{"1", ""}, {}, "ipcpoke: unknown option "},
      {{"1", "intent", "action=A", "=="}, {Intent{.action = u"A"}}, "ipcpoke: unknown option =="},
      {{"1", "intent", "action=A", ""}, {Intent{.action = u"A"}}, "ipcpoke: unknown option "},
      {{"1", "intent", "="}, {Intent{}}, "ipcpoke: unknown option ="},
      {{"1", "intent", "", "action=A"}, {Intent{}}, "ipcpoke: unknown option "},
  };
  // The cases share one echo service, which is possible because a reply depends only on its own
  // request.
  expectToolCases(system_, echoedAll("echo", ECHO_INTERFACE, cases));
}

// The sum is kept to 32 bits in two's complement: 2147483647 + 1 is 0x80000000, which reads as
// INT32_MIN, and -2147483648 - 1 is 0x7fffffff, INT32_MAX. With no integers in the request the sum
// is 0.
TEST_F(CallTest, AdderSumsWithWrapping) {
  struct Sum {
    std::vector<std::string> args;
    int32_t sum;
  };
  const Sum sums[] = {
      {{"1"}, 0},
      {{"1", "i32", "2", "i32", "40"}, 42},
      {{"1", "i32", "-5"}, -5},
      {{"1", "i32", "-1", "i32", "-1"}, -2},
      {{"1", "i32", "2147483647", "i32", "1"}, INT32_MIN},
      {{"1", "i32", "-2147483648", "i32", "-1"}, INT32_MAX},
  };
  std::vector<ToolCase> cases;
  for (const Sum& s : sums) {
    // The command starts with the two fixed words; the code and the integers of the case are
    // appended below.
    ToolCase c{{"call", "adder"}, resultLine(int32Reply(s.sum)), "", 0};
    c.args.insert(c.args.end(), s.args.begin(), s.args.end());
    cases.push_back(c);
  }
  expectToolCases(system_, cases);
}

// The code reaches the service as atoi read it, its 32 bits taken as unsigned.
TEST_F(CallTest, CodeIsReadWithAtoi) {
  // A fixture entry reads name=interface:behaviour. This behaviour replies with the transaction
  // code it was called with, so the printed reply shows what the tool sent.
  ASSERT_TRUE(system_.startFixture({"code=t.ICode:reports-code"}));
  struct Code {
    std::string word;
    uint32_t code;
  };
  // "-1" arrives as 0xffffffff and "-2147483648" as 0x80000000. Only decimal is read: "0x10" stops
  // at the x and gives 0, while "007" gives 7.
  const Code codes[] = {
      {"1", 1},
      {"-1", 0xffffffffu},
      {"x", 0},
      {"", 0},
      {"12abc", 12},
      {" 7", 7},
      {"+5", 5},
      {"-0", 0},
      {"0x10", 0},
      {"007", 7},
      {"2147483647", 0x7fffffffu},
      {"-2147483648", 0x80000000u},
  };
  std::vector<ToolCase> cases;
  for (const Code& c : codes) {
    Parcel reply;
    reply.writeUint32(c.code);
    cases.push_back({{"call", "code", c.word}, resultLine(reply), "", 0});
  }
  // Arguments after CODE do not change it.
  Parcel three;
  // The reply must hold 3 alone; the 9 travels in the request and has no part in the code.
  three.writeUint32(3);
  cases.push_back({{"call", "code", "3", "i32", "9"}, resultLine(three), "", 0});
  expectToolCases(system_, cases);
}

// The adder does not know the codes 2, 0 and -1, and the tool reports the status that comes back.
// The last case has two faults: the bad argument is reported first, the transaction still goes out
// and fails, and both messages reach standard error, with the usage text after the empty result.
TEST_F(CallTest, FailedTransactionIsReported) {
  ASSERT_TRUE(system_.startFixture({"fails=t.IFails:fails"}));
  expectToolCases(system_,
                  {
                      failed({"call", "adder", "2"}, "UNKNOWN_TRANSACTION (-56)"),
                      failed({"call", "adder", "0"}, "UNKNOWN_TRANSACTION (-56)"),
                      failed({"call", "adder", "-1", "i32", "1"}, "UNKNOWN_TRANSACTION (-56)"),
                      failed({"call", "fails", "1"}, "FAILED_TRANSACTION (-70)"),
                      {{"call", "adder", "2", "i32"},
                       EMPTY_RESULT + USAGE,
                       "ipcpoke: no integer supplied for 'i32'\n"
                       "ipcpoke: Transaction failed: UNKNOWN_TRANSACTION (-56)\n",
                       10},
                  });
}

TEST_F(CallTest, ServiceThatDiesBeforeReplying) {
  ASSERT_TRUE(system_.startFixture({"dies=t.IDies:dies-on-call"}));
  // The interface query succeeds here and the death comes during the call itself, so the tool
  // reports a failed transaction, not a missing service.
  expectToolCases(system_, {failed({"call", "dies", "1", "i32", "5"}, "DEAD_OBJECT (-32)")});
  // The death took the name with it; nothing is left to call.
  ASSERT_TRUE(system_.waitForNameGone("dies"));
  // Needs the wait above: until the manager has dropped the name, a lookup could still find the
  // dead service and end in another error.
  expectToolCases(system_, {missing({"call", "dies", "1"})});
}

TEST_F(CallTest, ServiceThatNeverReplies) {
  ASSERT_TRUE(system_.startFixture({"mute=t.IMute:never-replies"}));
  // Only the time limit can end this call, so the run sets it to 300 ms through the environment.
  expectToolCases(system_, {failed({"call", "mute", "1"}, "TIMED_OUT (-110)")},
                  {"IPCPOKE_TIMEOUT_MS=300"});
}

TEST_F(CallTest, ServiceThatDoesNotExist) {
  // These names are registered, but none gives the tool a usable interface name: the query fails,
  // or its answer is empty, garbled or null. The tool reports them just like a name nobody
  // registered.
  ASSERT_TRUE(system_.startFixture({"broken=t.IBroken:query-fails", "blank=",
                                    "garbled=t.IG:query-garbles", "null=t.IN:query-null"}));
  // Started apart from the others, since a service that dies on its query would take down the
  // names that share its process.
  ASSERT_TRUE(system_.startFixture({"diesq=t.IDiesQ:dies-on-query"}));
  // The order of the tool's checks shows here. A missing service name or code is found before any
  // lookup, so "call nosuch" complains about the code. The lookup comes before the remaining
  // arguments are read, so "bogus" and an i32 without a value go unmentioned when the service is
  // missing. Names are case-sensitive: "Echo" is not "echo".
  expectToolCases(system_,
                  {
                      missing({"call", "nosuch", "1"}),
                      missing({"call", "nosuch", "1", "bogus"}),
                      missing({"call", "nosuch", "x", "i32"}),
                      missing({"call", "Echo", "1"}),
                      missing({"call", "", "1"}),
                      missing({"call", "broken", "1", "i32", "5"}),
                      missing({"call", "blank", "1"}),
                      missing({"call", "garbled", "1"}),
                      missing({"call", "null", "1"}),
                      missing({"call", "diesq", "1"}),
                      {{"call"}, USAGE, "ipcpoke: No service specified for call\n", 10},
                      {{"call", "echo"}, USAGE, "ipcpoke: No code specified for call\n", 10},
                      {{"call", "nosuch"}, USAGE, "ipcpoke: No code specified for call\n", 10},
                  });
}

// The token is whatever the service reports, carried as exact UTF-16.
TEST_F(CallTest, TokenIsTheInterfaceNameTheServiceReports) {
  // Both the service name and the interface name go beyond ASCII, and the last character of the
  // interface takes two UTF-16 units, a surrogate pair.
  ASSERT_TRUE(
      system_.startFixture({"caf\xc3\xa9=d\xc3\xa9mo.I\xf0\x9f\x98\x80", "plain=p.IPlain"}));
  expectToolCases(
      system_, {
                   echoed("caf\xc3\xa9", u"d\u00e9mo.I\U0001F600", {{"1", "s16", "hi"}, {u"hi"}}),
                   echoed("plain", u"p.IPlain", {{"5", "i32", "1", "intent"}, {1, Intent{}}}),
               });
}

// Interface names no UTF-8 text converts to still reach the token unit for unit.
TEST_F(CallTest, TokenCarriesTheExactUnits) {
  ASSERT_TRUE(system_.startFixture({"lone=t.I\\uD800", "zero=a\\u0000b", "plain=p.IPlain"}));
  // The expected name with a zero unit is given its length of 3, because a string built from the
  // bare literal would stop after the "a".
  expectToolCases(system_, {
                               echoed("lone", u"t.I\xD800", {{"1", "i32", "2"}, {2}}),
                               echoed("zero", std::u16string(u"a\0b", 3), {{"1"}, {}}),
                           });
}

// A reply of any length prints, down to a last group of one byte; an empty reply that came with
// success is no failure.
TEST_F(CallTest, RaggedReplies) {
  // This behaviour replies with the leading bytes of the request, as many as the code says, so the
  // code picks the length of the dump.
  ASSERT_TRUE(system_.startFixture({"ragged=t.IRagged:ragged-reply"}));
  // The token is nine units: 4 + 20 = 24 bytes with its count and zero unit, and no padding. That
  // is the longest reply these calls can get.
  const Parcel token = requestOf(u"t.IRagged", {});
  // A last group of fewer than four bytes is printed in memory order, not as a little-endian word:
  // at 18 bytes the final "g" shows as 6700. The spaces fill the row to its 36 columns, so the
  // text column stays in line: 11 + 25 for 5 bytes, 4 + 32 for 18.
  std::vector<ToolCase> cases = {
      {{"call", "ragged", "0"}, "Result: Parcel()\n", "", 0},
      {{"call", "ragged", "5"},
       "Result: Parcel(\n"
       "  0x00000000: 00000009 74" +
           std::string(25, ' ') +
           "'....t'\n"
           ")\n",
       "",
       0},
      {{"call", "ragged", "18"},
       "Result: Parcel(\n"
       "  0x00000000: 00000009 002e0074 00520049 00670061 '....t...I.R.a.g.'\n"
       "  0x00000010: 6700" +
           std::string(32, ' ') +
           "'g.'\n"
           ")\n",
       "",
       0},
  };
  // The lengths cover each remainder of a division by four and both sides of the 16-byte row
  // boundary; 1000 asks for more than the request holds.
  for (size_t length : {1, 2, 3, 4, 7, 15, 16, 17, 19, 20, 21, 22, 23, 24, 1000}) {
    Parcel reply;
    // Capped at the 24 bytes of the token, so the expected reply for 1000 equals the one for 24.
    reply.setData(token.data(), std::min(length, token.dataSize()));
    cases.push_back({{"call", "ragged", std::to_string(length)}, resultLine(reply), "", 0});
  }
  expectToolCases(system_, cases);
}

TEST_F(CallTest, ServiceThatNeverAnswersItsInterfaceQuery) {
  ASSERT_TRUE(system_.startFixture({"qhang=t.IQHang:query-never-replies"}));
  // The time runs out in the interface query, before the transaction is sent, so the result is a
  // missing service, unlike the TIMED_OUT of a service that is silent during the call.
  expectToolCases(system_, {missing({"call", "qhang", "1", "i32", "5"})},
                  {"IPCPOKE_TIMEOUT_MS=300"});
}

// With both streams in one pipe, the text shows the order of the writes: argument error, result,
// transaction failure, usage. Standard output held in a buffer until exit would put the result
// after the failure message and break the "adder 2" case.
TEST_F(CallTest, BothStreamsInOnePipeKeepProgramOrder) {
  const std::string tokenOnly = resultLine(requestOf(ECHO_INTERFACE, {}));
  const std::string five = resultLine(requestOf(ECHO_INTERFACE, {5}));
  expectCombinedCases(
      system_, {
                   {{"call", "echo", "1", "i32", "5", "bogus"},
                    "ipcpoke: unknown option bogus\n" + five + USAGE,
                    10},
                   {{"call", "echo", "1", "s16"},
                    "ipcpoke: no string supplied for 's16'\n" + tokenOnly + USAGE,
                    10},
                   {{"call", "adder", "2"},
                    EMPTY_RESULT + "ipcpoke: Transaction failed: UNKNOWN_TRANSACTION (-56)\n",
                    10},
                   {{"call", "adder", "2", "i32"},
                    "ipcpoke: no integer supplied for 'i32'\n" + EMPTY_RESULT +
                        "ipcpoke: Transaction failed: UNKNOWN_TRANSACTION (-56)\n" + USAGE,
                    10},
                   {{"call", "nosuch", "1"}, "ipcpoke: Service nosuch does not exist\n", 10},
               });
}

// A request of exactly Parcel::MAX_SIZE bytes goes through both ways; four bytes more fail.
TEST_F(CallTest, RequestAtTheSizeLimit) {
  // The token takes 28 bytes; a string of n units, n odd, takes 2n + 6.
  constexpr size_t FULL_UNITS = 65535;
  // Each full string takes 2 * 65535 + 6 = 131076 bytes, so seven take 917532, or 917560 with the
  // token. The text is split up because Linux limits a single argument to 128 KiB, which all of
  // these units together would exceed.
  constexpr size_t FULL_STRINGS = 7;
  // Solves 2n + 6 for the bytes that are left, so the last string fills the request exactly.
  constexpr size_t LAST_UNITS =
      (Parcel::MAX_SIZE - 28 - FULL_STRINGS * (2 * FULL_UNITS + 6) - 6) / 2;
  // Fails to compile if the division above dropped a remainder. It does not prove that LAST_UNITS
  // is odd; an even n would take 2n + 8 bytes, which the size check on the built request would
  // catch.
  static_assert(28 + FULL_STRINGS * (2 * FULL_UNITS + 6) + 2 * LAST_UNITS + 6 == Parcel::MAX_SIZE);

  std::vector<std::string> args = {"call", "echo", "1"};
  std::vector<Value> sent;
  for (size_t i = 0; i < FULL_STRINGS; ++i) {
    // Each string repeats its own letter, 'a' to 'g', so swapped or lost strings change the dump.
    // ASCII keeps one byte for each unit.
    args.insert(args.end(), {"s16", std::string(FULL_UNITS, 'a' + i)});
    sent.push_back(std::u16string(FULL_UNITS, u'a' + i));
  }
  args.insert(args.end(), {"s16", std::string(LAST_UNITS, 'z')});
  sent.push_back(std::u16string(LAST_UNITS, u'z'));
  Parcel request = requestOf(ECHO_INTERFACE, sent);
  ASSERT_EQ(request.dataSize(), Parcel::MAX_SIZE);

  ProcessResult got = system_.runTool(args);
  expectSameText(got.out, resultLine(request));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);

  // Two more units are four more bytes, the smallest step by which a request padded to four can
  // pass the limit.
  args.back() += "zz";
  got = system_.runTool(args);
  // The oversized request yields no reply data, so only the empty result is printed, and the
  // failure is a status like that of other transactions.
  expectSameText(got.out, EMPTY_RESULT);
  EXPECT_EQ(got.err, "ipcpoke: Transaction failed: TOO_LARGE (-90)\n");
  EXPECT_EQ(got.status, 10);
}

}  // namespace
}  // namespace ipcpoke::harness
