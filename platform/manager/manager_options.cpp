/*
 * Turns the command line into an Options value in one pass from left to right, or ends it early
 * with an exit status for help, the version or a usage error. parseOptions() tries the words that
 * take no value first, then separates a name from its value and lets valueNeeded() decide whether
 * the name is known. Values are stored as they are met, so after an error the Options keep
 * whatever came before it.
 */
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

// The three arguments at the end fill the %s places in order. The limit of 3600 seconds is plain
// text here and has to be kept in step with the check in parseOptions().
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
      "                  file of the same name replaces an earlier one; DIR must exist)\n"
      "  --service-dir DIR   also read the activation files DIR/*.service, after\n"
      "                  /usr/share/ipcpoke/services and /etc/ipcpoke/services (repeatable)\n"
      "  --activation-timeout SECONDS\n"
      "                  how long a started service has to register its names, above 0 and\n"
      "                  at most 3600 (default: 10)\n"
      "  -v, --verbose   also log registrations, closes, the start and the stop (refusals,\n"
      "                  dropped peers and limits are always logged, on standard error)\n"
      "  -h, --help      show this text and exit\n"
      "  --version       show the version and exit\n"
      "\n"
      "An option's value may also follow '=' in the same word, as in --socket=PATH.\n"
      "Policy and activation files and their directories must be owned by this user or root\n"
      "and writable by no one else.\n"
      "\n"
      "Stops cleanly on SIGTERM or SIGINT and removes its socket; reads the policy and\n"
      "activation files again on SIGHUP.\n"
      "Exit status: 0 after a clean stop, 1 when it cannot start or serve, 2 a usage error.\n",
      PROGRAM, MANAGER_SOCKET_ENV, DEFAULT_MANAGER_SOCKET);
}

// What an option that takes a value needs, for its usage error; null for any other word.
const char* valueNeeded(const std::string& name) {
  // A name added here also needs its own branch in parseOptions(), whose last else takes whatever
  // is left to be --activation-timeout.
  if (name == "--socket") return "a PATH";
  if (name == "--policy-dir" || name == "--service-dir") return "a DIR";
  if (name == "--activation-timeout") return "SECONDS";
  return nullptr;
}

}  // namespace

int parseOptions(int argc, char** argv, Options* options) {
  // The first word that settles the outcome wins: --help after an unknown option is never reached.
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
      continue;
    }
    if (arg == "--all-users") {
      options->allUsers = true;
      continue;
    }
    // Every option with a value takes it as the next word or after '=' in the same word.
    std::string name = arg;
    std::string value;
    size_t equals = arg.find('=');
    // Only a word that begins with two dashes is split, and at its first '=': --socket=a=b gives
    // the value a=b, while -v=1 stays whole and is refused as unknown.
    bool joined = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    if (joined) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const char* needs = valueNeeded(name);
    if (needs == nullptr) return usageError("unknown option '" + arg + "'");
    if (!joined) {
      if (i + 1 >= argc) return usageError("option '" + name + "' needs " + needs);
      // The next word is taken whatever it looks like, even with leading dashes, and the increment
      // keeps the loop from reading it as an option.
      value = argv[++i];
    }
    if (name == "--socket") {
      options->socketPath = value;
      options->socketGiven = true;
    } else if (name == "--policy-dir") {
      options->policyDirs.push_back(value);
    } else if (name == "--service-dir") {
      options->serviceDirs.push_back(value);
    } else {
      char* end = nullptr;
      double seconds = std::strtod(value.c_str(), &end);
      // An empty value leaves end on the terminator, so it needs its own test; 5s is refused
      // because end stops at the s. NaN would pass both range comparisons, which is why isfinite()
      // is asked.
      if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
          seconds > 3600) {
        return usageError("option '--activation-timeout' takes seconds above 0 and at most 3600, " +
                          ("not '" + value + "'"));
      }
      // Rounding up keeps a tiny timeout from becoming 0, which would mean the default: 0.0004
      // seconds is 0.4 ms and becomes 1. The largest result, 3600000, fits an int.
      options->activationTimeoutMs = int(std::ceil(seconds * 1000));
    }
  }
  // The flag decides, not an empty path, so a path given on the command line is kept as it stands.
  if (!options->socketGiven) options->socketPath = managerSocketPath();
  return -1;
}

}  // namespace ipcpoke
