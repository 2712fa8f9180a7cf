// The tool against any command line: bytes that are not UTF-8, empty words, a hundred thousand
// words, and the longest words the kernel passes to a program (MAX_ARG_STRLEN, 128 KiB with the
// terminating zero). Every run ends by exiting, with exactly the output its words call for; and a
// request that outgrows the transaction limit fails before any byte of it leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "ipcpoke/string16.h"

namespace ipcpoke::hostile {
namespace {

using harness::Intent;
using harness::PrivateSystem;
using harness::ProcessResult;
using harness::ToolCase;
using harness::USAGE;
using harness::Value;

constexpr size_t MANY = 100000;
// The longest single argument execve accepts, its terminating zero not counted.
constexpr size_t LONGEST_WORD = 128 * 1024 - 1;

const std::u16string ECHO = u"demo.IEcho";
const std::string LISTING =
    "Found 5 services:\n"
    "0\tadder: [demo.IAdder]\n"
    "1\tcalc: [demo.ICalc]\n"
    "2\tcounter: [hostile.ICounter]\n"
    "3\techo: [demo.IEcho]\n"
    "4\twhoami: [demo.IWhoAmI]\n";

// `head`, then `unit` over and over until `count` words are there in all.
std::vector<std::string> padded(std::vector<std::string> head, const std::vector<std::string>& unit,
                                size_t count) {
  while (head.size() < count) head.insert(head.end(), unit.begin(), unit.end());
  head.resize(count);
  return head;
}

std::vector<std::string> followedBy(std::vector<std::string> words, const std::string& last) {
  words.push_back(last);
  return words;
}

std::u16string converted(const std::string& utf8) {
  return std::u16string(String16(utf8.data(), utf8.size()).view());
}

std::string echoed(const std::vector<Value>& values) {
  return harness::resultLine(harness::requestOf(ECHO, values));
}

Intent withAction(const std::string& action) {
  Intent intent;
  intent.action = converted(action);
  return intent;
}

// Outputs of a megabyte are compared without printing them whole.
void expectSameText(const std::string& got, const std::string& want, const char* stream) {
  if (got == want) return;
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  size_t from = at < 80 ? 0 : at - 80;
  ADD_FAILURE() << stream << " differs at byte " << at << " (" << got.size() << " bytes, "
                << want.size() << " expected)\n got: ..." << got.substr(from, 160) << "\nwant: ..."
                << want.substr(from, 160);
}

struct Run {
  const char* what;  // the command lines are too long to name a case by
  ToolCase tool;
};

void expectRuns(const PrivateSystem& system, const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    ProcessResult got = system.runTool(run.tool.args);
    // Exited, not killed by a signal or by the hang guard.
    EXPECT_TRUE(got.exited) << got.describe();
    EXPECT_EQ(got.status, run.tool.status);
    expectSameText(got.out, run.tool.out, "standard output");
    expectSameText(got.err, run.tool.err, "standard error");
  }
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_.startManager());
    ASSERT_TRUE(system_.startDemo({}, {"echo", "adder"}));
    ASSERT_TRUE(system_.startService(IPCPOKE_COUNTER_BINARY, {"counter"}, {"counter"}));
  }

  PrivateSystem system_;
};

TEST_F(CommandLineTest, HundredThousandWords) {
  const std::string token = echoed({});
  expectRuns(
      system_,
      {
          {"list and as many words after it", {padded({"list"}, {"x"}, MANY), LISTING, "", 0}},
          {"check and as many words after it",
           {padded({"check", "echo"}, {"x"}, MANY), "Service echo: found\n", "", 0}},
          {"call with 50,000 integers",
           {padded({"call", "echo", "1"}, {"i32", "1"}, MANY + 3),
            echoed(std::vector<Value>(MANY / 2, int32_t{1})), "", 0}},
          {"an intent of 100,000 items",
           {followedBy(padded({"call", "echo", "1", "intent"}, {"k=v"}, MANY + 3), "action=x"),
            echoed({withAction("x")}), "", 0}},
          {"as many options", {padded({}, {"-h"}, MANY), USAGE, "", 0}},
          {"as many empty words",
           {padded({}, {""}, MANY), USAGE, "ipcpoke: Unknown command \n", 10}},
          {"as many empty words after call",
           {padded({"call", "echo", "1"}, {""}, MANY), token + USAGE, "ipcpoke: unknown option \n",
            10}},
      });
}

TEST_F(CommandLineTest, EmptyWords) {
  const std::string token = echoed({});
  expectRuns(system_,
             {
                 {"an empty command word", {{""}, USAGE, "ipcpoke: Unknown command \n", 10}},
                 {"an empty name to check", {{"check", ""}, "Service : not found\n", "", 0}},
                 {"an empty name and code to call",
                  {{"call", "", ""}, "", "ipcpoke: Service  does not exist\n", 10}},
                 {"an empty code", {{"call", "echo", ""}, token, "", 0}},
                 {"an empty integer and string",
                  {{"call", "echo", "1", "i32", "", "s16", ""}, echoed({0, u""}), "", 0}},
                 {"an empty argument word",
                  {{"call", "echo", "1", ""}, token + USAGE, "ipcpoke: unknown option \n", 10}},
                 {"an empty intent item",
                  {{"call", "echo", "1", "intent", "action=A", ""},
                   echoed({withAction("A")}) + USAGE,
                   "ipcpoke: unknown option \n",
                   10}},
                 {"an intent item of nothing but '='",
                  {{"call", "echo", "1", "intent", "=", "=="},
                   echoed({Intent{}}) + USAGE,
                   "ipcpoke: unknown option =\n",
                   10}},
             });
}

TEST_F(CommandLineTest, BytesThatAreNotUtf8) {
  const std::string token = echoed({});
  const std::string damaged = "\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xe2\x82";
  expectRuns(
      system_,
      {
          {"a command word", {{"\xff\xfe"}, USAGE, "ipcpoke: Unknown command \xff\xfe\n", 10}},
          {"an option letter", {{"-\xff"}, USAGE, "ipcpoke: invalid option -- '\xff'\n", 0}},
          {"a name to check",
           {{"check", "\xc3\x28\xa0\xa1"}, "Service \xc3\x28\xa0\xa1: not found\n", "", 0}},
          {"a name to call",
           {{"call", "\x80", "1"}, "", "ipcpoke: Service \x80 does not exist\n", 10}},
          {"a code", {{"call", "echo", "\xff"}, token, "", 0}},
          {"an argument word",
           {{"call", "echo", "1", "\xff"}, token + USAGE, "ipcpoke: unknown option \xff\n", 10}},
          {"a string of damaged sequences",
           {{"call", "echo", "1", "s16", damaged}, echoed({converted(damaged)}), "", 0}},
          {"intent items",
           {{"call", "echo", "1", "intent", "action=\xff", "\xfe=\xfd"},
            echoed({withAction("\xff")}),
            "",
            0}},
      });
}

TEST_F(CommandLineTest, TheLongestWords) {
  const std::string word(LONGEST_WORD, 'w');
  const std::string digits(LONGEST_WORD, '9');
  const std::string notText(LONGEST_WORD, '\xff');
  expectRuns(
      system_,
      {
          {"a command word", {{word}, USAGE, "ipcpoke: Unknown command " + word + "\n", 10}},
          {"a name to check", {{"check", word}, "Service " + word + ": not found\n", "", 0}},
          {"a name to call",
           {{"call", word, "1"}, "", "ipcpoke: Service " + word + " does not exist\n", 10}},
          // Whatever the C library's atoi makes of digits past the 32-bit range is passed on.
          {"a code", {{"call", "echo", digits}, echoed({}), "", 0}},
          {"an integer",
           {{"call", "echo", "1", "i32", digits},
            echoed({int32_t(std::atoi(digits.c_str()))}),
            "",
            0}},
          {"a string", {{"call", "echo", "1", "s16", word}, echoed({converted(word)}), "", 0}},
          {"a string that is not UTF-8",
           {{"call", "echo", "1", "s16", notText}, echoed({converted(notText)}), "", 0}},
          {"an intent item",
           {{"call", "echo", "1", "intent", "action=" + word.substr(7)},
            echoed({withAction(word.substr(7))}),
            "",
            0}},
      });
}

// Four of the longest strings, with the interface token, come to a little more than the limit;
// the request must fail whole before it leaves, so the service sees nothing of it.
TEST_F(CommandLineTest, ARequestOverTheSizeLimitNeverLeaves) {
  std::vector<std::string> tooLarge = {"call", "counter", "1"};
  for (int i = 0; i < 4; ++i)
    tooLarge.insert(tooLarge.end(), {"s16", std::string(LONGEST_WORD, 'z')});
  expectRuns(
      system_,
      {
          {"count before",
           {{"call", "counter", "2"}, harness::resultLine(harness::int32Reply(0)), "", 0}},
          {"the request over the limit",
           {tooLarge, "Result: Parcel()\n", "ipcpoke: Transaction failed: TOO_LARGE (-90)\n", 10}},
          // Only the first count reached the service.
          {"count after",
           {{"call", "counter", "2"}, harness::resultLine(harness::int32Reply(1)), "", 0}},
      });
}

}  // namespace
}  // namespace ipcpoke::hostile
