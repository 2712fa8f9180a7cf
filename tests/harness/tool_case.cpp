/*
 * Runs tables of command lines against a live system and compares text and exit status exactly.
 * Cases run one after another in table order, so an earlier call can change the service state a
 * later case sees, such as a request count. The checks are non-fatal: a mismatch is recorded and
 * the remaining cases still run.
 */
#include "harness/tool_case.h"

namespace ipcpoke::harness {

const char* const USAGE =
    "Usage: ipcpoke [-h|-?]\n"
    "       ipcpoke list\n"
    "       ipcpoke check SERVICE\n"
    "       ipcpoke call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

std::string commandLine(const std::vector<std::string>& args) {
  std::string text = "ipcpoke";
  // An empty argument is shown as '' so that it stays visible: {"check", ""} gives ipcpoke check
  // ''.
  for (const std::string& arg : args) text += arg.empty() ? " ''" : " " + arg;
  return text;
}

void expectToolCases(const PrivateSystem& system, const std::vector<ToolCase>& cases,
                     const std::vector<std::string>& extraEnv) {
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    ProcessResult got = system.runTool(c.args, Capture::SEPARATE, extraEnv);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_TRUE(got.exited) << got.describe();
    EXPECT_EQ(got.status, c.status);
  }
}

void expectCombinedCases(const PrivateSystem& system, const std::vector<CombinedCase>& cases,
                         const std::vector<std::string>& extraEnv) {
  for (const CombinedCase& c : cases) {
    SCOPED_TRACE(commandLine(c.args) + " 2>&1");
    ProcessResult got = system.runTool(c.args, Capture::COMBINED, extraEnv);
    // The merged text is compared through out alone; err is not looked at.
    EXPECT_EQ(got.out, c.text);
    EXPECT_TRUE(got.exited) << got.describe();
    EXPECT_EQ(got.status, c.status);
  }
}

}  // namespace ipcpoke::harness
