// The calls of described services, decoded for `ipcpokectl monitor --calls` and `capture`: the
// method's name beside its code, and the arguments and results read strictly against the
// definition the service publishes.
//
// A CallDecoder asks each service it sees a call of for its definition, once per service and
// serving process, without waiting for the answer: the watcher's loop waits on the descriptors it
// names, and the calls of a service being asked wait in the decoder until the answer comes or the
// platform's time-out passes, while the calls of other services go on being shown.
//
// Thread-safety: none; a CallDecoder belongs to the thread that watches.
#ifndef IPCPOKE_CTL_CALL_DECODING_H_
#define IPCPOKE_CTL_CALL_DECODING_H_

#include <poll.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ipcpoke/call_watch.h"
#include "ipcpoke/ibinder.h"
#include "ipcpoke/interface_definition.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/ref_base.h"

namespace ipcpoke::ctl {

// What `monitor --calls` asks of each request and reply when no --snaplen is given: enough for
// the calls of most methods, while the record a host builds for each call stays at most 8,280
// bytes (4,184 plus twice this, docs/capture.md). A larger payload is shown undecoded.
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

// A call taken by the decoder, with its method's name filled in when known.
struct ReadyCall {
  CallEvent call;
  DecodedCall decoded;
};

class CallDecoder {
 public:
  // Looks services up with the manager at `socketPath`.
  explicit CallDecoder(const std::string& socketPath);
  CallDecoder(const CallDecoder&) = delete;
  CallDecoder& operator=(const CallDecoder&) = delete;

  // Takes one call. The first of each service and serving process starts the question for the
  // definition (the lookup, then the query sent and not waited for). The calls of this process,
  // its definition queries, are left out; the count of records dropped before one of them goes
  // to the next call of the same host.
  void add(CallEvent call);
  // The descriptors answers come on, to wait for readability, and the longest to wait before
  // calling takeReady() anyway (-1: no question is under way).
  void appendDescriptors(std::vector<pollfd>* descriptors) const;
  int waitMs() const;
  // Takes the answers that came and gives up the questions whose time-out passed, then hands
  // over every call that is ready, those of one service in the order they were added.
  std::vector<ReadyCall> takeReady();
  // Waits until every question is answered or has timed out, or another stop signal comes on
  // `stopFd` (a signalfd, whose pending signals it takes first); for the end of a watch, so that
  // the calls already taken are shown decoded.
  void finish(int stopFd);

  // A lookup this process made to decode, or its refusal, which a watcher leaves out (it makes
  // no other lookups).
  bool isOwn(const ManagerEventRecord& event) const {
    return (event.type == ManagerEventType::LOOKUP ||
            event.type == ManagerEventType::LOOKUP_REFUSED) &&
           event.pid == self_;
  }

 private:
  enum class State { ASKING, DESCRIBED, UNDESCRIBED };
  struct Known {
    State state = State::UNDESCRIBED;
    sp<IBinder> asked;  // while ASKING
    InterfaceDefinition definition;
    std::deque<CallEvent> held;  // while ASKING
  };
  using Key = std::pair<std::u16string, int32_t>;

  void ask(const CallEvent& call, Known* known);
  void settle(Known* known);
  ReadyCall decode(CallEvent call, const Known& known) const;

  std::map<Key, Known> known_;
  std::vector<ReadyCall> ready_;
  size_t held_ = 0;
  std::map<int32_t, uint32_t> droppedBefore_;  // by host pid, from calls left out
  bool lookUps_ = false;
  int32_t self_ = 0;
};

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_CALL_DECODING_H_
