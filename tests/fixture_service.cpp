// ipcpoke-fixture: a service process for the end-to-end tests, hosting services that behave as a
// test needs, well or badly, on the platform's real service library.
//
//   ipcpoke-fixture [--idle-exit SECONDS] --service NAME=INTERFACE[:BEHAVIOUR] [--service ...]
//                   [--host --service ...]
//
// NAME and INTERFACE are UTF-8, except that \uXXXX (four hex digits) stands for that one UTF-16
// unit, so that a test can hand out names no UTF-8 text converts to, such as an unpaired
// surrogate or a zero unit. An empty INTERFACE makes a service that answers the interface-name
// query with an empty name. BEHAVIOUR is one of:
//   echo                 (the default) replies the request's bytes unchanged
//   reports-code         replies the transaction code it received, as one 32-bit value
//   ragged-reply         replies the first CODE bytes of the request, however few or odd
//   fails                fails every call with FAILED_TRANSACTION
//   dies-on-call         exits the whole process when a call arrives, before replying
//   never-replies        takes a call and never answers it (the process stops serving)
//   query-fails          answers the interface-name query with FAILED_TRANSACTION
//   query-null           answers the interface-name query with success and a null string
//   query-garbles        answers it with success and a string length far beyond the reply
//   slow-query           pauses before answering the interface-name query
//   dies-on-query        exits the whole process when asked its interface name
//   query-never-replies  takes the interface-name query and never answers it
//   query-caller         answers the interface-name query with "t.ICaller/UID/PID", the caller it
//                        was asked for
//   definition-hangs     echoes every call but the definition query, which it takes and never
//                        answers (the process stops serving)
//
// Each --host starts another service host, with a manager connection of its own, for the services
// after it; every host serves on a thread of its own. Every name is registered before serving
// starts. A name the manager refuses ends the process with
// status 3 and one line on standard error naming the status; bad arguments end it with status 2.
// It serves until SIGTERM or SIGINT, or with --idle-exit until its hosts have had no client for
// that long (ServiceHost::setIdleExit).
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace {

using ipcpoke::Parcel;
using ipcpoke::status_t;

enum class Behaviour {
  ECHO,
  REPORTS_CODE,
  RAGGED_REPLY,
  FAILS,
  DIES_ON_CALL,
  NEVER_REPLIES,
  QUERY_FAILS,
  QUERY_NULL,
  QUERY_GARBLES,
  SLOW_QUERY,
  DIES_ON_QUERY,
  QUERY_NEVER_REPLIES,
  QUERY_CALLER,
  DEFINITION_HANGS,
};

struct BehaviourName {
  const char* name;
  Behaviour behaviour;
};

constexpr BehaviourName BEHAVIOURS[] = {
    {"echo", Behaviour::ECHO},
    {"reports-code", Behaviour::REPORTS_CODE},
    {"ragged-reply", Behaviour::RAGGED_REPLY},
    {"fails", Behaviour::FAILS},
    {"dies-on-call", Behaviour::DIES_ON_CALL},
    {"never-replies", Behaviour::NEVER_REPLIES},
    {"query-fails", Behaviour::QUERY_FAILS},
    {"query-null", Behaviour::QUERY_NULL},
    {"query-garbles", Behaviour::QUERY_GARBLES},
    {"slow-query", Behaviour::SLOW_QUERY},
    {"dies-on-query", Behaviour::DIES_ON_QUERY},
    {"query-never-replies", Behaviour::QUERY_NEVER_REPLIES},
    {"query-caller", Behaviour::QUERY_CALLER},
    {"definition-hangs", Behaviour::DEFINITION_HANGS},
};

constexpr int DEATH_STATUS = 7;
constexpr useconds_t SLOW_QUERY_PAUSE_US = 200 * 1000;

[[noreturn]] void blockForever() {
  // The process is killed by the test that made it; until then it holds the call unanswered.
  for (;;) pause();
}

class FixtureService : public ipcpoke::Service {
 public:
  FixtureService(const ipcpoke::String16& interfaceName, Behaviour behaviour)
      : Service(interfaceName), behaviour_(behaviour) {}

  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    switch (behaviour_) {
      case Behaviour::REPORTS_CODE:
        return reply->writeUint32(code);
      case Behaviour::RAGGED_REPLY:
        return reply->setData(data.data(), std::min<size_t>(code, data.dataSize()));
      case Behaviour::FAILS:
        return ipcpoke::FAILED_TRANSACTION;
      case Behaviour::DIES_ON_CALL:
        _exit(DEATH_STATUS);
      case Behaviour::NEVER_REPLIES:
        blockForever();
      case Behaviour::DEFINITION_HANGS:
        if (code == ipcpoke::INTERFACE_DEFINITION_QUERY) blockForever();
        return reply->setData(data.data(), data.dataSize());
      default:
        return reply->setData(data.data(), data.dataSize());
    }
  }

  status_t onInterfaceQuery(Parcel* reply) override {
    switch (behaviour_) {
      case Behaviour::QUERY_FAILS:
        return ipcpoke::FAILED_TRANSACTION;
      case Behaviour::QUERY_NULL:
        return reply->writeNullString16();
      case Behaviour::QUERY_GARBLES:
        reply->writeInt32(1000000);
        return reply->writeInt32(0x00410041);
      case Behaviour::SLOW_QUERY:
        usleep(SLOW_QUERY_PAUSE_US);
        return Service::onInterfaceQuery(reply);
      case Behaviour::DIES_ON_QUERY:
        _exit(DEATH_STATUS);
      case Behaviour::QUERY_NEVER_REPLIES:
        blockForever();
      case Behaviour::QUERY_CALLER: {
        ipcpoke::CallerIdentity caller = ipcpoke::callerIdentity();
        std::string text = "t.ICaller/" + std::to_string(caller.uid) + "/" +
                           std::to_string(caller.pid);
        return reply->writeString16(ipcpoke::String16(text.c_str()));
      }
      default:
        return Service::onInterfaceQuery(reply);
    }
  }

 private:
  Behaviour behaviour_;
};

struct ServiceSpec {
  std::string name;
  std::string interfaceName;
  Behaviour behaviour = Behaviour::ECHO;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 text with \uXXXX escapes, as UTF-16 units.
ipcpoke::String16 decodeUnits(const std::string& text) {
  std::u16string units;
  size_t plainStart = 0;
  auto flushPlain = [&](size_t end) {
    ipcpoke::String16 plain(text.data() + plainStart, end - plainStart);
    units.append(plain.view());
  };
  for (size_t i = 0; i + 6 <= text.size(); ++i) {
    if (text[i] != '\\' || text[i + 1] != 'u') continue;
    int unit = 0;
    bool hex = true;
    for (size_t k = i + 2; k < i + 6; ++k) {
      int digit = hexDigit(text[k]);
      hex = hex && digit >= 0;
      unit = unit * 16 + digit;
    }
    if (!hex) continue;
    flushPlain(i);
    units.push_back(static_cast<char16_t>(unit));
    plainStart = i + 6;
    i += 5;
  }
  flushPlain(text.size());
  return ipcpoke::String16(std::move(units));
}

bool parseSpec(const std::string& text, ServiceSpec* spec) {
  size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  spec->name = text.substr(0, equals);
  std::string rest = text.substr(equals + 1);
  size_t colon = rest.find(':');
  spec->interfaceName = rest.substr(0, colon);
  if (colon == std::string::npos) return true;
  std::string behaviour = rest.substr(colon + 1);
  for (const BehaviourName& known : BEHAVIOURS) {
    if (behaviour == known.name) {
      spec->behaviour = known.behaviour;
      return true;
    }
  }
  return false;
}

std::vector<std::unique_ptr<ipcpoke::ServiceHost>> hosts;
std::atomic<bool> serving{false};

void onStopSignal(int) {
  if (!serving.load()) return;
  for (const auto& host : hosts) host->requestStop();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<ServiceSpec>> specs(1);
  int idleExitSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle-exit") == 0 && i + 1 < argc) {
      idleExitSeconds = std::atoi(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--host") == 0) {
      specs.emplace_back();
      continue;
    }
    ServiceSpec spec;
    if (std::strcmp(argv[i], "--service") != 0 || i + 1 >= argc || !parseSpec(argv[i + 1], &spec)) {
      std::fprintf(stderr, "usage: ipcpoke-fixture --service NAME=INTERFACE[:BEHAVIOUR] ...\n");
      return 2;
    }
    specs.back().push_back(spec);
    ++i;
  }

  for (const std::vector<ServiceSpec>& group : specs) {
    hosts.push_back(std::make_unique<ipcpoke::ServiceHost>());
    hosts.back()->setIdleExit(idleExitSeconds);
    for (const ServiceSpec& spec : group) {
      ipcpoke::sp<ipcpoke::Service> service =
          new FixtureService(decodeUnits(spec.interfaceName), spec.behaviour);
      status_t status = hosts.back()->addService(decodeUnits(spec.name), service);
      if (status != ipcpoke::OK) {
        std::fprintf(stderr, "ipcpoke-fixture: cannot register %s: %s\n", spec.name.c_str(),
                     ipcpoke::statusToString(status).c_str());
        return 3;
      }
    }
  }

  // The signals reach the main thread only, which stops every host.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::vector<std::thread> others;
  for (size_t i = 1; i < hosts.size(); ++i) {
    others.emplace_back([i] { hosts[i]->run(); });
  }
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  serving.store(true);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  status_t status = hosts[0]->run();
  // A stop signal that comes while the program ends, after the hosts have gone with the static
  // destructors, must not reach them: the handler once read a host already freed, and under
  // AddressSanitizer the report it raised waited for ever on the exit-time leak check's lock.
  serving.store(false);
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  for (size_t i = 1; i < hosts.size(); ++i) hosts[i]->requestStop();
  for (std::thread& other : others) other.join();
  if (status != ipcpoke::OK) {
    std::fprintf(stderr, "ipcpoke-fixture: serving ended: %s\n",
                 ipcpoke::statusToString(status).c_str());
    return 1;
  }
  return 0;
}
