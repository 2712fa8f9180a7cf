// IPCPOKE_TRACE=1: a service built on the library writes one line per transaction on standard
// error, the interface-name query included.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/private_system.h"

namespace ipcpoke::harness {
namespace {

TEST(CallTraceTest, OneLinePerTransaction) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  std::string error;
  SpawnRequest request;
  request.path = demoBinary();
  request.env = system.environment({"IPCPOKE_TRACE=1"});
  std::unique_ptr<ChildProcess> demo = ChildProcess::start(request, &error);
  ASSERT_TRUE(demo) << error;
  ASSERT_EQ(system.runProgram(IPCPOKE_CTL_BINARY, {"wait", "echo", "adder"}).status, 0);

  ProcessResult called = system.runTool({"call", "echo", "7", "i32", "1"});
  ASSERT_EQ(called.status, 0) << called.describe();
  ProcessResult failed = system.runTool({"call", "adder", "9"});
  EXPECT_EQ(failed.status, 10);
  ProcessResult ended = demo->stop(SIGTERM, RUN_DEADLINE_MS);
  EXPECT_EQ(ended.out, "");

  std::vector<std::string> lines;
  std::istringstream in(ended.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << ended.err;
  std::string caller = " uid " + std::to_string(geteuid()) + " pid [0-9]+ [0-9]+ us$";
  const std::string time = "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}[+-][0-9]{4} ";
  // The query has no request; its reply is the interface name as a String16 (28 bytes for both).
  const std::string expected[] = {
      time + "echo code INTERFACE_NAME_QUERY request 0 bytes reply 28 bytes OK" + caller,
      // The token and one int32, echoed back; a call of adder is only its token.
      time + "echo code 7 request 32 bytes reply 32 bytes OK" + caller,
      time + "adder code INTERFACE_NAME_QUERY request 0 bytes reply 28 bytes OK" + caller,
      time + "adder code 9 request 28 bytes reply 0 bytes UNKNOWN_TRANSACTION" + caller,
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(expected[i]))) << lines[i];
  }
}

}  // namespace
}  // namespace ipcpoke::harness
