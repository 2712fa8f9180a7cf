// ipcpokectl's command line: `ipcpokectl COMMAND [OPTIONS]`, options before or after the command,
// `--` ending them. Errors follow the platform's one form: "PROGRAM: MESSAGE", then
// "Try 'PROGRAM --help'.", status 2.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call_decoding.h"
#include "command_table.h"
#include "ctl.h"
#include "ipcpoke/call_watch.h"
#include "ipcpoke/decimal.h"
#include "ipcpoke/service_manager.h"

#ifndef IPCPOKE_VERSION
// Used when the build defines no version of its own.
#define IPCPOKE_VERSION "0.0.0"
#endif

namespace ipcpoke::ctl {
namespace {

void printHelp() {
  std::printf(
      "Usage: %s COMMAND [OPTIONS]\n"
      "\n"
      "Looks into the service manager of the ipcpoke platform.\n"
      "\n"
      "Commands:\n",
      PROGRAM);
  for (const Command& command : commands()) std::fputs(command.help, stdout);
  std::printf(
      "\n"
      "Options:\n"
      "  --socket PATH          the manager's socket (default: $%s if set and not\n"
      "                         empty, otherwise %s)\n"
      "  --json                 one JSON array (list), one JSON object per line (monitor),\n"
      "                         one JSON object (introspect, call)\n"
      "  --timeout SECONDS      how long wait waits (default: for ever)\n"
      "  --calls                monitor the calls of services too; only root and the uid\n"
      "                         that registered a service may watch its calls\n"
      "  -w FILE                where capture writes (default: standard output, which\n"
      "                         must then not be a terminal)\n"
      "  --snaplen BYTES        capture at most BYTES of each request and reply (default\n"
      "                         and most: %u); monitor --calls decodes payloads up to\n"
      "                         BYTES (default %u)\n"
      "  -h, --help             show this text and exit\n"
      "  --version              show the version and exit\n"
      "\n"
      "Exit status: 0 success, 2 a usage error, 10 an error, 11 the service publishes no\n"
      "definition (introspect, call), 20 no manager could be reached.\n",
      MANAGER_SOCKET_ENV, DEFAULT_MANAGER_SOCKET, unsigned(MAX_CALL_SNAPLEN),
      unsigned(MONITOR_SNAPLEN));
}

// Returns the status as well as printing, so a caller can report and leave in one statement.
int usageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
  std::fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
  return EXIT_USAGE;
}

// Seconds as a decimal number, to whole milliseconds rounded up. False for anything else.
bool parseSeconds(const char* text, int* ms) {
  // strtod would itself skip leading blanks and accept a sign, so both are refused here. The empty
  // string is tested first because strchr also finds the terminating NUL.
  if (text == nullptr || *text == '\0' || std::strchr("+- \t", *text) != nullptr) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  double seconds = std::strtod(text, &end);
  // The test on `end` refuses trailing text such as "5s"; isfinite refuses "inf" and "nan", which
  // strtod accepts.
  if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0) return false;
  // Rounding up keeps a tiny wait from becoming zero: 0.0015 gives 1.5 and then 2 ms. Values past
  // the int range are capped, since casting them would be undefined: 3000000 seconds is 3000000000
  // ms and becomes INT_MAX.
  double value = std::ceil(seconds * 1000.0);
  *ms = value >= double(INT_MAX) ? INT_MAX : int(value);
  return true;
}

// "list, monitor, introspect and call": the commands that take --json, for its usage error.
std::string jsonCommands() {
  std::string names;
  for (const Command& command : commands()) {
    if (!command.takesJson) continue;
    if (!names.empty()) names += ", ";
    names += command.name;
  }
  size_t last = names.rfind(", ");
  return last == std::string::npos ? names : names.replace(last, 2, " and ");
}

// A call's argument may be a negative number ("-7", "-0x10", "-2.5", "-Infinity"), which is not
// an option.
bool isNegativeNumber(const std::string& word) {
  return word.size() > 1 && word[0] == '-' &&
         ((word[1] >= '0' && word[1] <= '9') || word[1] == '.' || word == "-Infinity");
}

}  // namespace

int parseCommandLine(int argc, char** argv, Options* options) {
  bool optionsEnded = false;
  bool socketGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    bool isOption = !optionsEnded && word.size() > 1 && word[0] == '-' &&
                    !(options->command == "call" && isNegativeNumber(word));
    if (!isOption) {
      if (options->command.empty()) {
        options->command = word;
      } else {
        options->operands.push_back(word);
      }
      continue;
    }
    std::string value;
    bool hasValue = false;
    size_t equals = word.find('=');
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = word.substr(equals + 1);
      word = word.substr(0, equals);
      hasValue = true;
    }
    auto takeValue = [&](std::string* out) {
      if (hasValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (word == "--") {
      optionsEnded = true;
    } else if (word == "-h" || word == "--help") {
      printHelp();
      return EXIT_OK;
    } else if (word == "--version") {
      std::printf("%s %s\n", PROGRAM, IPCPOKE_VERSION);
      return EXIT_OK;
    } else if (word == "--socket") {
      if (!takeValue(&options->socketPath)) return usageError("option '--socket' needs a PATH");
      socketGiven = true;
    } else if (word == "--gone" && !hasValue) {
      options->gone = true;
    } else if (word == "--json" && !hasValue) {
      options->json = true;
    } else if (word == "--activatable" && !hasValue) {
      options->activatable = true;
    } else if (word == "--calls" && !hasValue) {
      options->calls = true;
    } else if (word == "-w") {
      if (!takeValue(&options->outputPath) || options->outputPath.empty()) {
        return usageError("option '-w' needs a FILE");
      }
    } else if (word == "--snaplen") {
      std::string bytes;
      if (!takeValue(&bytes)) return usageError("option '--snaplen' needs BYTES");
      uint64_t value = 0;
      if (!parseDecimal(bytes, &value) || value > MAX_CALL_SNAPLEN) {
        return usageError("not a number of bytes from 0 to " + std::to_string(MAX_CALL_SNAPLEN) +
                          " for '--snaplen': '" + bytes + "'");
      }
      options->snaplen = static_cast<uint32_t>(value);
      options->snaplenGiven = true;
    } else if (word == "--timeout") {
      std::string seconds;
      if (!takeValue(&seconds)) return usageError("option '--timeout' needs SECONDS");
      if (!parseSeconds(seconds.c_str(), &options->timeoutMs)) {
        return usageError("not a number of seconds for '--timeout': '" + seconds + "'");
      }
      options->timeoutGiven = true;
    } else {
      return usageError("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  if (options->command.empty()) return usageError("no command given");
  const std::string& command = options->command;
  const Command* entry = findCommand(command);
  if (entry == nullptr) return usageError("unknown command '" + command + "'");
  if (options->json && !entry->takesJson) {
    return usageError("option '--json' is for " + jsonCommands());
  }
  if (options->gone && command != "wait") return usageError("option '--gone' is for wait");
  if (options->timeoutGiven && command != "wait") {
    return usageError("option '--timeout' is for wait");
  }
  if (options->calls && command != "monitor") return usageError("option '--calls' is for monitor");
  if (!options->outputPath.empty() && command != "capture") {
    return usageError("option '-w' is for capture");
  }
  if (options->snaplenGiven && command != "capture" && !options->calls) {
    return usageError("option '--snaplen' is for capture and monitor --calls");
  }
  if (!options->snaplenGiven) options->snaplen = MAX_CALL_SNAPLEN;
  if (command == "wait" && options->operands.empty()) return usageError("wait needs a NAME");
  if (options->activatable && command != "list") {
    return usageError("option '--activatable' is for list");
  }
  if (command == "introspect" && options->operands.size() != 1) {
    if (options->operands.empty()) return usageError("introspect needs a NAME");
    return usageError("unexpected argument '" + options->operands[1] + "'");
  }
  if (command == "call" && options->operands.size() < 2) {
    return usageError(options->operands.empty() ? "call needs a NAME and a METHOD"
                                                : "call needs a METHOD");
  }
  bool takesOperands = command == "wait" || command == "capture" || options->calls ||
                       command == "introspect" || command == "call" ||
                       (command == "policy" && options->operands.size() == 1);
  if (!takesOperands && !options->operands.empty()) {
    return usageError("unexpected argument '" + options->operands.front() + "'");
  }
  if (!socketGiven) options->socketPath = managerSocketPath();
  return -1;
}

}  // namespace ipcpoke::ctl
