// ipcpoke-demo: hosts the echo, adder, calc and whoami services (and sleeper with --threads),
// and optionally many more echo services, in one process until SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demo_services.h"
#include "sleep_service.h"
#include "ipcpoke/decimal.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string8.h"
#include "ipcpoke/text_output.h"
#include "ipcpoke/vector.h"

using namespace ipcpoke;

namespace {

constexpr const char* PROGRAM = "ipcpoke-demo";
constexpr const char* VERSION = IPCPOKE_VERSION;
// Every name of the demo goes over its host's one manager connection, and a manager with its
// default limits lets a connection hold 65,536 names (ipcpoke-manager(8)): the four named
// services and at most this many more. A larger count is refused before anything is registered.
constexpr unsigned long MANAGER_NAMES_PER_CONNECTION = 65536;
constexpr unsigned long NAMED_SERVICES = 4;
constexpr unsigned long MAX_EXTRA = MANAGER_NAMES_PER_CONNECTION - NAMED_SERVICES;
constexpr unsigned long MAX_THREADS = 1024;
constexpr int EXIT_USAGE = 2;

const char* const USAGE_LINES[] = {
    "Usage: ipcpoke-demo [--extra N] [--threads N] [--idle-exit SECONDS]",
    "",
    "Registers the services \"echo\" (demo.IEcho), \"adder\" (demo.IAdder), \"whoami\"",
    "(demo.IWhoAmI) and \"calc\" (demo.ICalc) with the service manager and serves them until",
    "SIGTERM or SIGINT.",
    "",
    "Options:",
    "  --extra N       also register the echo services \"echo-0\" ... \"echo-<N-1>\"",
    "                  (N at most 65532)",
    "  --threads N     run calls on N worker threads (1 to 1024; 1, the default, runs them on",
    "                  the serving thread), and also register \"sleeper\" (demo.ISleep), whose",
    "                  code 1 with an int32 of milliseconds sleeps that long, then replies",
    "  --idle-exit SECONDS",
    "                  give the names up and exit after SECONDS without a client, as a",
    "                  service the manager starts on demand may",
    "  -h, --help      show this text and exit",
    "  --version       show the version and exit",
    "",
    "Exit status: 0 after a clean stop, 1 when a name cannot be registered or serving fails,",
    "2 a usage error.",
};

// Read by the stop handler, on whichever thread takes the signal.
std::atomic<ServiceHost*> gHost{nullptr};

void onStopSignal(int) {
  if (ServiceHost* host = gHost.load()) host->requestStop();
}

// A decimal count; one past `most` stands for every larger one.
bool parseCount(const char* text, unsigned long* count, unsigned long most) {
  uint64_t value = 0;
  if (!parseDecimal(text, &value)) return false;
  *count = value > most ? most + 1 : static_cast<unsigned long>(value);
  return true;
}

// A command-line error in the form every program of the platform uses.
int usageError(const String8& message) {
  aerr << PROGRAM << ": " << message << endl;
  aerr << "Try '" << PROGRAM << " --help'." << endl;
  return EXIT_USAGE;
}

// NOT_CONNECTED is not about any one name, so that message gives the socket path instead.
void reportFailure(const String16& name, status_t status) {
  if (status == NOT_CONNECTED) {
    aerr << PROGRAM << ": cannot reach the service manager at " << managerSocketPath() << endl;
  } else {
    aerr << PROGRAM << ": cannot register " << String8::fromUtf16(name) << ": "
         << statusToString(status) << endl;
  }
}

// Registers every name in one pipelined batch; on failure says why and answers false.
bool registerServices(ServiceHost* host, const Vector<String16>& names,
                      const sp<Service>& service) {
  // An empty batch is a success, which is what the last call in main() passes when no extra
  // services are asked for. It also means names[failed] below has at least one element to index.
  if (names.isEmpty()) return true;
  size_t failed = 0;
  status_t status = host->addServices(names, service, &failed);
  if (status == OK) return true;
  reportFailure(names[failed], status);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long extra = 0;
  unsigned long idleSeconds = 0;
  unsigned long threads = 1;
  bool threadsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
      for (const char* line : USAGE_LINES) aout << line << endl;
      return 0;
    }
    if (strcmp(word, "--version") == 0) {
      aout << PROGRAM << " " << VERSION << endl;
      return 0;
    }
    const char* count = nullptr;
    if (strcmp(word, "--idle-exit") == 0) {
      if (i + 1 >= argc) return usageError(String8("option '--idle-exit' needs SECONDS"));
      const char* seconds = argv[++i];
      if (!parseCount(seconds, &idleSeconds, 86400) || idleSeconds == 0 || idleSeconds > 86400) {
        String8 message("not a number of seconds from 1 to 86400 for '--idle-exit': '");
        message.append(seconds);
        message.append("'");
        return usageError(message);
      }
      continue;
    }
    const char* option = "--extra";
    if (strcmp(word, "--extra") == 0 || strcmp(word, "--threads") == 0) {
      option = word;
      String8 message("option '");
      message.append(word);
      message.append("' needs N");
      if (i + 1 >= argc) return usageError(message);
      count = argv[++i];
    } else if (strncmp(word, "--extra=", 8) == 0) {
      count = word + 8;
    } else if (strncmp(word, "--threads=", 10) == 0) {
      option = "--threads";
      count = word + 10;
    } else {
      String8 message(word[0] == '-' ? "unknown option '" : "unexpected argument '");
      message.append(word);
      message.append("'");
      return usageError(message);
    }
    if (strcmp(option, "--threads") == 0) {
      threadsGiven = true;
      if (!parseCount(count, &threads, MAX_THREADS) || threads == 0 || threads > MAX_THREADS) {
        String8 message("not a count from 1 to 1024 for '--threads': '");
        message.append(count);
        message.append("'");
        return usageError(message);
      }
      continue;
    }
    if (!parseCount(count, &extra, MAX_EXTRA)) {
      String8 message("not a count for '--extra': '");
      message.append(count);
      message.append("'");
      return usageError(message);
    }
    if (extra > MAX_EXTRA) {
      String8 message("'--extra' is at most 65532, what one manager connection holds besides the "
                      "four named services: '");
      message.append(count);
      message.append("'");
      return usageError(message);
    }
  }

  // The sleeper takes one more of the connection's names.
  if (threadsGiven && extra == MAX_EXTRA) {
    return usageError(String8("'--extra' is at most 65531 beside '--threads', which also "
                              "registers \"sleeper\""));
  }

  ServiceHost host;
  // Made after the host, so it goes before it on every return: a stop signal that comes while
  // the program ends must not reach a host already gone.
  struct IgnoreStopSignalsAtExit {
    ~IgnoreStopSignalsAtExit() {
      signal(SIGTERM, SIG_IGN);
      signal(SIGINT, SIG_IGN);
      gHost = nullptr;
    }
  } ignoreAtExit;
  host.setIdleExit(int(idleSeconds));
  host.setThreads(threads);
  gHost = &host;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  sp<Service> echo(new EchoService());
  Vector<String16> names;
  names.add(String16("echo"));
  if (!registerServices(&host, names, echo)) return 1;
  names.clear();
  names.add(String16("adder"));
  if (!registerServices(&host, names, sp<Service>(new AdderService()))) return 1;
  names.clear();
  // Before whoami, so that whoever sees whoami registered sees calc too.
  names.add(String16("calc"));
  if (!registerServices(&host, names, sp<Service>(new CalcService()))) return 1;
  names.clear();
  names.add(String16("whoami"));
  if (!registerServices(&host, names, sp<Service>(new WhoAmIService()))) return 1;

  // Only beside --threads, where it is what the option is measured with: a plain demo keeps the
  // four services its listings show.
  sp<SleepService> sleeper(new SleepService());
  if (threadsGiven) {
    names.clear();
    names.add(String16("sleeper"));
    if (!registerServices(&host, names, sleeper)) return 1;
  }

  names.clear();
  names.reserve(extra);
  char name[32];
  for (unsigned long i = 0; i < extra; ++i) {
    snprintf(name, sizeof(name), "echo-%lu", i);
    names.add(String16(name));
  }
  // One service object serves every extra name: they behave alike and share no state.
  if (!registerServices(&host, names, echo)) return 1;

  status_t status = host.run();
  // Calls still sleeping answer now, so the host's workers end without waiting out the sleeps.
  sleeper->stop();
  if (status != OK) {
    aerr << PROGRAM << ": serving stopped: " << statusToString(status) << endl;
    return 1;
  }
  return 0;
}
