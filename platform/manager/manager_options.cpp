#include "manager/manager_options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ipcpoke/service_manager.h"

#ifndef IPCPOKE_VERSION
#define IPCPOKE_VERSION "0.0.0"
#endif

namespace ipcpoke {
namespace {

constexpr const char* PROGRAM = MANAGER_PROGRAM;
constexpr int EXIT_USAGE = 2;

// A command-line error in the form every program of the platform uses.
int usageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
  std::fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
  return EXIT_USAGE;
}

void printHelp() {
  std::printf(
      "Usage: %s [--socket PATH] [--all-users] [--policy-dir DIR]... [--service-dir DIR]...\n"
      "       [--activation-timeout SECONDS] [--verbose]\n"
      "\n"
      "The service manager of the ipcpoke platform: services register names with it, clients\n"
      "look them up and list them, over a Unix domain socket.\n"
      "\n"
      "Options:\n"
      "  --socket PATH   listen on PATH (default: $%s if set and not empty,\n"
      "                  otherwise %s)\n"
      "  --all-users     serve peers of every uid; without it a manager run by a user other\n"
      "                  than root serves only that user and root\n"
      "  --policy-dir DIR    also read the policy files DIR/*.conf, after\n"
      "                  /usr/share/ipcpoke/policy.d and /etc/ipcpoke/policy.d (repeatable; a later\n"
      "                  file of the same name replaces an earlier one)\n"
      "  --service-dir DIR   also read the activation files DIR/*.service, after\n"
      "                  /usr/share/ipcpoke/services and /etc/ipcpoke/services (repeatable)\n"
      "  --activation-timeout SECONDS\n"
      "                  how long a started service has to register its names (default: 10)\n"
      "  -v, --verbose   also log registrations, closes, the start and the stop (refusals,\n"
      "                  dropped peers and limits are always logged, on standard error)\n"
      "  -h, --help      show this text and exit\n"
      "  --version       show the version and exit\n"
      "\n"
      "Stops cleanly on SIGTERM or SIGINT and removes its socket; reads the policy and\n"
      "activation files again on SIGHUP.\n"
      "Exit status: 0 after a clean stop, 1 when it cannot start or serve, 2 a usage error.\n",
      PROGRAM, MANAGER_SOCKET_ENV, DEFAULT_MANAGER_SOCKET);
}

}  // namespace

int parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printHelp();
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", PROGRAM, IPCPOKE_VERSION);
      return 0;
    }
    if (arg == "--verbose" || arg == "-v") {
      options->verbose = true;
    } else if (arg == "--all-users") {
      options->allUsers = true;
    } else if (arg == "--socket") {
      if (i + 1 >= argc) return usageError("option '--socket' needs a PATH");
      options->socketPath = argv[++i];
      options->socketGiven = true;
    } else if (arg == "--policy-dir" || arg == "--service-dir") {
      if (i + 1 >= argc) return usageError("option '" + arg + "' needs a DIR");
      (arg == "--policy-dir" ? options->policyDirs : options->serviceDirs).push_back(argv[++i]);
    } else if (arg == "--activation-timeout") {
      if (i + 1 >= argc) return usageError("option '--activation-timeout' needs SECONDS");
      std::string text = argv[++i];
      char* end = nullptr;
      double seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
          seconds > 3600) {
        return usageError("not a number of seconds from 0 to 3600 for '--activation-timeout': '" +
                          text + "'");
      }
      options->activationTimeoutMs = int(std::ceil(seconds * 1000));
    } else if (arg.rfind("--socket=", 0) == 0) {
      options->socketPath = arg.substr(9);
      options->socketGiven = true;
    } else {
      return usageError("unknown option '" + arg + "'");
    }
  }
  if (!options->socketGiven) options->socketPath = managerSocketPath();
  return -1;
}

}  // namespace ipcpoke
