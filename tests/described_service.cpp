// ipcpoke-described: a service process for the tests of the tools that read definitions. Its
// services publish a definition, written here by hand, and decode each request and encode each
// reply by hand with the parcel, as a service written from the protocol text would, so a test
// sees whether a tool's requests and its reading of replies agree with the documented encoding.
//
//   ipcpoke-described NAME[:BEHAVIOUR] ...
//
// BEHAVIOUR is one of:
//   described   (the default) publishes DEFINITION and serves its methods
//   garbled     publishes a definition text that does not parse, and serves nothing
//   refuses     answers the definition query FAILED_TRANSACTION, and serves nothing
//   unpaired    publishes DEFINITION with a lone surrogate in it, which is no text, and serves
//               nothing
//
// Every name is registered before serving starts; it serves until SIGTERM or SIGINT. Bad
// arguments end it with status 2, a name the manager refuses with status 3.
#include <signal.h>

#include <cstdio>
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

using ipcpoke::OK;
using ipcpoke::Parcel;
using ipcpoke::status_t;
using ipcpoke::String16;

constexpr const char* INTERFACE = "test.ICalc";

// The codes below follow it; `fail` answers the status it is sent, `truncated` a reply one
// result short, so a test can see a failure named and a malformed reply refused.
constexpr const char* DEFINITION = R"(/// A calculator for the tests.
interface test.ICalc;

/// A point on the plane.
struct Point {
  /// Across.
  x: int32;
  /// Down.
  y: int32;
}

/// Answers the sum of a and b, wrapping at 32 bits.
add(a: int32, b: int32) -> (sum: int32) = 1;
/// Joins the words with the separator between them.
join(words: string[], separator: string) -> (joined: string, count: uint32) = 2;
/// Multiplies both coordinates of a point.
scale(p: Point, factor: int32) -> (scaled: Point) = 3;
/// Greets someone, or no one.
greet(name: string?, loud: bool) -> (greeting: string?) = 4;
/// Fails with the status it is sent.
fail(status: int32) = 5;
/// Answers one result where two are declared.
truncated() -> (a: int32, b: int32) = 6;
/// How many calls came before this one, definition queries left out.
calls() -> (count: uint32) = 7;
// A method without arguments or results.
reset() = 0x10;
)";

// Parses up to its last line, which is not the language.
constexpr const char* GARBLED_DEFINITION = "interface test.IGarbled;\nadd(a: int33) = 1;\n";

enum class Behaviour { DESCRIBED, GARBLED, REFUSES, UNPAIRED };

class DescribedService : public ipcpoke::Service {
 public:
  explicit DescribedService(Behaviour behaviour)
      : Service(String16(behaviour == Behaviour::GARBLED ? "test.IGarbled" : INTERFACE)),
        behaviour_(behaviour) {}

  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code == ipcpoke::INTERFACE_DEFINITION_QUERY) {
      switch (behaviour_) {
        case Behaviour::DESCRIBED: return reply->writeString16(String16(DEFINITION));
        case Behaviour::GARBLED: return reply->writeString16(String16(GARBLED_DEFINITION));
        case Behaviour::REFUSES: return ipcpoke::FAILED_TRANSACTION;
        case Behaviour::UNPAIRED: {
          std::u16string units(String16(DEFINITION).view());
          units.insert(units.find(u'\n'), 1, u'\xD800');  // at the end of the first line
          return reply->writeString16(units.data(), units.size());
        }
      }
    }
    if (behaviour_ != Behaviour::DESCRIBED) return ipcpoke::UNKNOWN_TRANSACTION;
    uint32_t before = calls_++;
    if (code == 7) return reply->writeUint32(before);
    if (data.enforceInterface(interfaceName()) != OK) return ipcpoke::BAD_INTERFACE;
    status_t status = serve(code, data, reply);
    if (status == OK && data.dataAvail() != 0) status = ipcpoke::BAD_VALUE;
    if (status != OK) reply->freeData();
    return status;
  }

 private:
  static status_t serve(uint32_t code, const Parcel& data, Parcel* reply) {
    status_t status = OK;
    switch (code) {
      case 1: {
        int32_t a = 0;
        int32_t b = 0;
        if ((status = data.readInt32(&a)) != OK || (status = data.readInt32(&b)) != OK) {
          return status;
        }
        return reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(a) +
                                                      static_cast<uint32_t>(b)));
      }
      case 2: {
        int32_t count = 0;
        if ((status = data.readInt32(&count)) != OK) return status;
        if (count < 0) return ipcpoke::BAD_VALUE;
        std::vector<String16> words(static_cast<size_t>(count));
        for (String16& word : words) {
          bool isNull = false;
          if ((status = data.readString16(&word, &isNull)) != OK) return status;
          if (isNull) return ipcpoke::BAD_VALUE;
        }
        String16 separator;
        bool isNull = false;
        if ((status = data.readString16(&separator, &isNull)) != OK) return status;
        if (isNull) return ipcpoke::BAD_VALUE;
        std::u16string joined;
        for (size_t i = 0; i < words.size(); ++i) {
          if (i > 0) joined += separator.view();
          joined += words[i].view();
        }
        if ((status = reply->writeString16(joined.data(), joined.size())) != OK) return status;
        return reply->writeUint32(static_cast<uint32_t>(count));
      }
      case 3: {
        int32_t x = 0;
        int32_t y = 0;
        int32_t factor = 0;
        if ((status = data.readInt32(&x)) != OK || (status = data.readInt32(&y)) != OK ||
            (status = data.readInt32(&factor)) != OK) {
          return status;
        }
        reply->writeInt32(x * factor);
        return reply->writeInt32(y * factor);
      }
      case 4: {
        String16 name;
        bool isNull = false;
        bool loud = false;
        if ((status = data.readString16(&name, &isNull)) != OK ||
            (status = data.readBool(&loud)) != OK) {
          return status;
        }
        if (isNull) return reply->writeNullString16();
        std::u16string greeting = u"Hello, ";
        greeting += name.view();
        greeting += loud ? u"!" : u".";
        return reply->writeString16(greeting.data(), greeting.size());
      }
      case 5: {
        int32_t failure = 0;
        if ((status = data.readInt32(&failure)) != OK) return status;
        return failure;
      }
      case 6:
        return reply->writeInt32(1);
      case 0x10:
        return OK;
      default:
        return ipcpoke::UNKNOWN_TRANSACTION;
    }
  }

  Behaviour behaviour_;
  uint32_t calls_ = 0;
};

ipcpoke::ServiceHost* runningHost = nullptr;

void onStopSignal(int) {
  if (runningHost != nullptr) runningHost->requestStop();
}

}  // namespace

int main(int argc, char** argv) {
  ipcpoke::ServiceHost host;
  for (int i = 1; i < argc; ++i) {
    std::string spec = argv[i];
    size_t colon = spec.find(':');
    std::string behaviourName = colon == std::string::npos ? "described" : spec.substr(colon + 1);
    Behaviour behaviour;
    if (behaviourName == "described") {
      behaviour = Behaviour::DESCRIBED;
    } else if (behaviourName == "unpaired") {
      behaviour = Behaviour::UNPAIRED;
    } else if (behaviourName == "garbled") {
      behaviour = Behaviour::GARBLED;
    } else if (behaviourName == "refuses") {
      behaviour = Behaviour::REFUSES;
    } else {
      std::fprintf(stderr,
                   "usage: ipcpoke-described NAME[:described|garbled|refuses|unpaired] ...\n");
      return 2;
    }
    std::string name = spec.substr(0, colon);
    status_t status = host.addService(String16(name.c_str()), new DescribedService(behaviour));
    if (status != OK) {
      std::fprintf(stderr, "ipcpoke-described: cannot register %s: %s\n", name.c_str(),
                   ipcpoke::statusToString(status).c_str());
      return 3;
    }
  }
  runningHost = &host;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  status_t status = host.run();
  // The host goes with this scope: a stop signal that comes while the program ends must not
  // reach it.
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  if (status != OK) {
    std::fprintf(stderr, "ipcpoke-described: serving ended: %s\n",
                 ipcpoke::statusToString(status).c_str());
    return 1;
  }
  return 0;
}
