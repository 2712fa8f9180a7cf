// ipcpoke-demo's --extra against a manager with its default limits: the most it accepts all
// registers, and one more is a usage error before anything is registered, not a failure halfway.
#include <gtest/gtest.h>

#include <string>

#include "harness/private_system.h"
#include "harness/tool_case.h"

namespace ipcpoke::harness {
namespace {

TEST(DemoTest, ExtraIsBoundedByWhatOneManagerConnectionHolds) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  const std::string TRY = "Try 'ipcpoke-demo --help'.\n";
  struct Case {
    std::string arg;
    std::string err;
  };
  const Case refused[] = {
      {"--extra=65533",
       "ipcpoke-demo: '--extra' is at most 65532, what one manager connection holds besides the "
       "four named services: '65533'\n"},
      {"--extra=99999999999999999999999",
       "ipcpoke-demo: '--extra' is at most 65532, what one manager connection holds besides the "
       "four named services: '99999999999999999999999'\n"},
      {"--extra=6553x", "ipcpoke-demo: not a count for '--extra': '6553x'\n"},
      {"--threads=0", "ipcpoke-demo: not a count from 1 to 1024 for '--threads': '0'\n"},
      {"--threads=1025", "ipcpoke-demo: not a count from 1 to 1024 for '--threads': '1025'\n"},
  };
  for (const Case& c : refused) {
    ProcessResult result = system.runProgram(demoBinary(), {c.arg});
    EXPECT_EQ(result.err, c.err + TRY) << c.arg;
    EXPECT_EQ(result.status, 2) << c.arg;
  }
  // Beside --threads the sleeper takes one more of the connection's names.
  {
    ProcessResult result = system.runProgram(demoBinary(), {"--threads=2", "--extra=65532"});
    EXPECT_EQ(result.err, "ipcpoke-demo: '--extra' is at most 65531 beside '--threads', which "
                          "also registers \"sleeper\"\n" + TRY);
    EXPECT_EQ(result.status, 2);
  }
  expectToolCases(system, {{{"list"}, "Found 0 services:\n", "", 0}});

  ASSERT_TRUE(system.startDemo({"--extra", "65532"}, {"echo", "echo-65531"}));
  expectToolCases(system, {{{"check", "echo-65531"}, "Service echo-65531: found\n", "", 0},
                           {{"check", "whoami"}, "Service whoami: found\n", "", 0}});
}

}  // namespace
}  // namespace ipcpoke::harness
