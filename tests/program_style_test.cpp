// Every program of the platform but ipcpoke (whose command line is its own) answers -h/--help and
// --version alike, words its usage errors alike and exits 2 on them, and lists in its help every
// option it accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/private_system.h"

namespace ipcpoke::harness {
namespace {

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> options;     // as the help lists them
  std::vector<std::string> missingArg;  // an option without its argument
  std::string missingMessage;
};

TEST(ProgramStyleTest, HelpVersionAndUsageErrorsAlike) {
  PrivateSystem system;
  const Program programs[] = {
      {"ipcpoke-manager",
       managerBinary(),
       {"--socket PATH", "--all-users", "-v, --verbose", "-h, --help", "--version"},
       {"--socket"},
       "option '--socket' needs a PATH"},
      {"ipcpoke-demo",
       demoBinary(),
       {"--extra N", "-h, --help", "--version"},
       {"--extra"},
       "option '--extra' needs N"},
      {"ipcpokectl",
       IPCPOKE_CTL_BINARY,
       {"--socket PATH", "--json", "--timeout SECONDS", "-h, --help", "--version"},
       {"status", "--socket"},
       "option '--socket' needs a PATH"},
      {"ipcpoke-ipigen",
       IPCPOKE_IPIGEN_BINARY,
       {"--output-dir DIR", "-h, --help", "--version"},
       {"--output-dir"},
       "option '--output-dir' needs a DIR"},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    const std::string TRY = "Try '" + program.name + " --help'.\n";
    ProcessResult help = system.runProgram(program.path, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: " + program.name + " ", 0), 0u) << help.out;
    for (const std::string& option : program.options) {
      EXPECT_NE(help.out.find("  " + option + " "), std::string::npos) << option;
    }
    EXPECT_NE(help.out.find("Exit status: "), std::string::npos);
    EXPECT_EQ(system.runProgram(program.path, {"-h"}).out, help.out);

    ProcessResult version = system.runProgram(program.path, {"--version"});
    EXPECT_EQ(version.out, program.name + " " + IPCPOKE_VERSION + "\n");
    EXPECT_EQ(version.status, 0);

    ProcessResult unknown = system.runProgram(program.path, {"--bogus"});
    EXPECT_EQ(unknown.err, program.name + ": unknown option '--bogus'\n" + TRY);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.status, 2);

    ProcessResult missing = system.runProgram(program.path, program.missingArg);
    EXPECT_EQ(missing.err, program.name + ": " + program.missingMessage + "\n" + TRY);
    EXPECT_EQ(missing.status, 2);
  }
}

}  // namespace
}  // namespace ipcpoke::harness
