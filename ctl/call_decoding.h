// The calls of described services, decoded for `ipcpokectl monitor --calls` and `capture`: the
// method's name beside its code, and the arguments and results read strictly against the
// definition the service publishes.
//
// Thread-safety: none; a CallDecoder belongs to the thread that watches.
#ifndef IPCPOKE_CTL_CALL_DECODING_H_
#define IPCPOKE_CTL_CALL_DECODING_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "ipcpoke/call_watch.h"
#include "ipcpoke/interface_definition.h"

namespace ipcpoke::ctl {

// What `monitor --calls` asks of each request and reply when no --snaplen is given: what a host
// keeps in its record buffer between calls for the two together, so watching for decoding costs
// a call no allocation; a larger payload is shown undecoded.
constexpr uint32_t MONITOR_SNAPLEN = 2048;

// The arguments or the results of one call.
struct DecodedValues {
  bool decoded = false;
  std::string text;  // "a: 2, b: 40", as `ipcpokectl call` prints results, on one line
  std::string json;  // {"a": 2, "b": 40}
  // Why a described call's values were not decoded ("the request was cut at 8 of 40 bytes");
  // empty when decoded or when there is nothing to say.
  std::string note;
};

struct DecodedCall {
  DecodedValues arguments;
  DecodedValues results;
};

class CallDecoder {
 public:
  // Looks services up with the manager at `socketPath`.
  explicit CallDecoder(const std::string& socketPath);

  // Fills `call`'s method name and `*decoded` when `call`'s service publishes a definition that
  // names its code. The definition is asked for once per service and serving process, at the
  // first call seen, and bounded by the platform's time-out; a service without one, or that
  // fails to answer, is remembered as undescribed.
  void decode(CallEvent* call, DecodedCall* decoded);

  // What this process did to decode: its lookups and its definition queries, which a watcher
  // leaves out (it makes no other calls and no other lookups).
  bool isOwn(const CallEvent& call) const { return call.pid == self_; }
  bool isOwn(const ManagerEventRecord& event) const {
    return event.type == ManagerEventType::LOOKUP && event.pid == self_;
  }

 private:
  struct Known {
    bool described = false;
    InterfaceDefinition definition;
  };
  const Known& knownOf(const CallEvent& call);

  std::map<std::pair<std::u16string, int32_t>, Known> known_;
  bool lookUps_ = false;
  int32_t self_ = 0;
};

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_CALL_DECODING_H_
