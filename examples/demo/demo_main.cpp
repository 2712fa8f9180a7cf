// ipcpoke-demo: hosts the echo, adder, whoami and calc services, and optionally many more echo
// services, in one process until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demo_services.h"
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
// Far above any real use, low enough that the names' total stays reasonable.
constexpr unsigned long MAX_EXTRA = 1000000;
constexpr int EXIT_USAGE = 2;

const char* const USAGE_LINES[] = {
    "Usage: ipcpoke-demo [--extra N]",
    "",
    "Registers the services \"echo\" (demo.IEcho), \"adder\" (demo.IAdder), \"whoami\"",
    "(demo.IWhoAmI) and \"calc\" (demo.ICalc) with the service manager and serves them until",
    "SIGTERM or SIGINT.",
    "",
    "Options:",
    "  --extra N       also register the echo services \"echo-0\" ... \"echo-<N-1>\"",
    "  -h, --help      show this text and exit",
    "  --version       show the version and exit",
    "",
    "Exit status: 0 after a clean stop, 1 when a name cannot be registered or serving fails,",
    "2 a usage error.",
};

ServiceHost* gHost = nullptr;

void onStopSignal(int) {
  if (gHost != nullptr) gHost->requestStop();
}

bool parseCount(const char* text, unsigned long* count) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > MAX_EXTRA) return false;
  }
  *count = value;
  return true;
}

// A command-line error in the form every program of the platform uses.
int usageError(const String8& message) {
  aerr << PROGRAM << ": " << message << endl;
  aerr << "Try '" << PROGRAM << " --help'." << endl;
  return EXIT_USAGE;
}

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
    if (strcmp(word, "--extra") == 0) {
      if (i + 1 >= argc) return usageError(String8("option '--extra' needs N"));
      count = argv[++i];
    } else if (strncmp(word, "--extra=", 8) == 0) {
      count = word + 8;
    } else {
      String8 message(word[0] == '-' ? "unknown option '" : "unexpected argument '");
      message.append(word);
      message.append("'");
      return usageError(message);
    }
    if (!parseCount(count, &extra)) {
      String8 message("not a count for '--extra': '");
      message.append(count);
      message.append("'");
      return usageError(message);
    }
  }

  ServiceHost host;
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
  gHost = nullptr;
  if (status != OK) {
    aerr << PROGRAM << ": serving stopped: " << statusToString(status) << endl;
    return 1;
  }
  return 0;
}
