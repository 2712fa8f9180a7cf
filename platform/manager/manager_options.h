// The daemon's command line: --socket, --all-users, --policy-dir, --service-dir,
// --activation-timeout, --verbose, --help and --version.
//
// Thread-safety: parseOptions() prints; call it from main().
#ifndef IPCPOKE_MANAGER_MANAGER_OPTIONS_H_
#define IPCPOKE_MANAGER_MANAGER_OPTIONS_H_

#include <string>
#include <vector>

namespace ipcpoke {

constexpr const char* MANAGER_PROGRAM = "ipcpoke-manager";

struct Options {
  std::string socketPath;  // given, or the platform's managerSocketPath()
  bool socketGiven = false;
  bool verbose = false;
  bool allUsers = false;
  std::vector<std::string> policyDirs;   // read after the system's, in order
  std::vector<std::string> serviceDirs;
  int activationTimeoutMs = 0;  // 0 for the default
};

// Answers -1 to go on with `options` filled, otherwise the exit status: 0 after --help or
// --version, 2 after a usage error (said on standard error in the platform's usual form).
int parseOptions(int argc, char** argv, Options* options);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_MANAGER_OPTIONS_H_
