// ToolCase: one expected run of ipcpoke (its arguments, and the exact standard output, standard
// error and exit status it must give) and the helpers that run a table of them.
//
// Ownership: cases are plain values; the helpers borrow the system they run against.
// Thread-safety: none; one test thread.
#ifndef IPCPOKE_TESTS_HARNESS_TOOL_CASE_H_
#define IPCPOKE_TESTS_HARNESS_TOOL_CASE_H_

#include <string>
#include <vector>

#include "harness/private_system.h"

namespace ipcpoke::harness {

// The usage text, exactly as the tool writes it to standard output.
extern const char* const USAGE;

struct ToolCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status = 0;
};

// Both streams through one pipe (`2>&1`): the text in the order the tool wrote it.
struct CombinedCase {
  std::vector<std::string> args;
  std::string text;
  int status = 0;
};

// Runs every case against `system` and reports each mismatch under the case's command line.
void expectToolCases(const PrivateSystem& system, const std::vector<ToolCase>& cases,
                     const std::vector<std::string>& extraEnv = {});
void expectCombinedCases(const PrivateSystem& system, const std::vector<CombinedCase>& cases,
                         const std::vector<std::string>& extraEnv = {});

// "ipcpoke a b c", for messages.
std::string commandLine(const std::vector<std::string>& args);

}  // namespace ipcpoke::harness

#endif  // IPCPOKE_TESTS_HARNESS_TOOL_CASE_H_
