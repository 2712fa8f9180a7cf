#include "call_decoding.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "ipcpoke/interface_values.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"

namespace ipcpoke::ctl {
namespace {

// Services and processes remembered at most; past it the memory starts again (once no question
// is under way), so a monitor left running while services restart for days stays small.
constexpr size_t MAX_KNOWN = 256;
// Calls held at most while their services are asked for their definitions; past it a call of a
// service being asked is shown at once, undecoded.
constexpr size_t MAX_HELD = 1024;

void decodeValues(const InterfaceDefinition& definition, const std::vector<NamedType>& slots,
                  const std::vector<InterfaceValue>& values, DecodedValues* out) {
  out->decoded = true;
  out->json = "{";
  for (size_t i = 0; i < slots.size(); ++i) {
    const char* separator = i == 0 ? "" : ", ";
    out->text += separator + slots[i].name + ": " +
                 formatValueText(definition, slots[i].type, values[i]);
    out->json += separator + ("\"" + slots[i].name + "\": ") +
                 formatValueJson(definition, slots[i].type, values[i]);
  }
  out->json += "}";
}

std::string cutNote(const char* what, size_t captured, uint32_t whole) {
  return std::string("the ") + what + " was cut at " + std::to_string(captured) + " of " +
         std::to_string(whole) + " bytes";
}

}  // namespace

CallDecoder::CallDecoder(const std::string& socketPath) : self_(int32_t(getpid())) {
  // The client library finds its manager through the environment alone (as for `call`); an
  // empty path would fall back to the default, so nothing is looked up then.
  lookUps_ = !socketPath.empty() && setenv(MANAGER_SOCKET_ENV, socketPath.c_str(), 1) == 0;
}

void CallDecoder::ask(const CallEvent& call, Known* known) {
  known->state = State::UNDESCRIBED;
  if (!lookUps_) return;
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return;
  // The manager answers a lookup at once (and a host that timed out before is answered
  // TIMED_OUT at once). The query is a call on a connection of its own, which the service answers
  // between its callers' calls as any other; it is not waited for here.
  sp<IBinder> binder = manager->findService(call.service, nullptr);
  if (binder == nullptr) return;
  Parcel request;
  if (binder->startTransaction(INTERFACE_DEFINITION_QUERY, request, 0, platformTimeoutMs()) != OK) {
    return;
  }
  known->state = State::ASKING;
  known->asked = binder;
}

void CallDecoder::add(CallEvent call) {
  static const Known undescribed;
  if (call.pid == self_) {
    if (call.droppedBefore != 0) droppedBefore_[call.hostPid] += call.droppedBefore;
    return;
  }
  if (auto carried = droppedBefore_.find(call.hostPid); carried != droppedBefore_.end()) {
    call.droppedBefore += carried->second;
    droppedBefore_.erase(carried);
  }
  Key key(std::u16string(call.service.view()), call.hostPid);
  auto found = known_.find(key);
  if (found == known_.end()) {
    if (known_.size() >= MAX_KNOWN) {
      // Forgotten are the services not being asked: a question under way keeps its calls.
      for (auto it = known_.begin(); it != known_.end();) {
        it = it->second.state == State::ASKING ? std::next(it) : known_.erase(it);
      }
    }
    // As many questions at once as that, each a connection: the next service goes unasked.
    if (known_.size() >= MAX_KNOWN) {
      ready_.push_back(decode(std::move(call), undescribed));
      return;
    }
    found = known_.emplace(std::move(key), Known()).first;
    ask(call, &found->second);
  }
  Known& known = found->second;
  if (known.state == State::ASKING && held_ < MAX_HELD) {
    known.held.push_back(std::move(call));
    ++held_;
    return;
  }
  ready_.push_back(decode(std::move(call), known.state == State::ASKING ? undescribed : known));
}

void CallDecoder::appendDescriptors(std::vector<pollfd>* descriptors) const {
  for (const auto& [key, known] : known_) {
    if (known.state == State::ASKING) {
      descriptors->push_back({known.asked->replyDescriptor(), POLLIN, 0});
    }
  }
}

int CallDecoder::waitMs() const {
  int wait = -1;
  for (const auto& [key, known] : known_) {
    if (known.state != State::ASKING) continue;
    int left = known.asked->replyWaitMs();
    wait = wait < 0 ? left : std::min(wait, left);
  }
  return wait;
}

void CallDecoder::settle(Known* known) {
  Parcel reply;
  bool done = false;
  status_t status = known->asked->takeReply(&reply, &done);
  if (!done) return;
  // A service without a definition, one that fails to answer in time and one whose definition
  // does not parse are all shown as before.
  known->state = status == OK && readDefinitionReply(reply, "", &known->definition, nullptr,
                                                     nullptr) == OK
                     ? State::DESCRIBED
                     : State::UNDESCRIBED;
  known->asked = nullptr;
  for (CallEvent& call : known->held) ready_.push_back(decode(std::move(call), *known));
  held_ -= known->held.size();
  known->held.clear();
}

std::vector<ReadyCall> CallDecoder::takeReady() {
  for (auto& [key, known] : known_) {
    if (known.state == State::ASKING) settle(&known);
  }
  std::vector<ReadyCall> ready;
  ready.swap(ready_);
  return ready;
}

void CallDecoder::finish(int stopFd) {
  // The signal that began the stop is taken first, so that only another one cuts the wait short.
  signalfd_siginfo signal;
  while (read(stopFd, &signal, sizeof(signal)) == ssize_t(sizeof(signal))) {
  }
  for (;;) {
    std::vector<pollfd> descriptors = {{stopFd, POLLIN, 0}};
    appendDescriptors(&descriptors);
    if (descriptors.size() == 1) return;
    int ready = poll(descriptors.data(), descriptors.size(), waitMs());
    if (ready > 0 && (descriptors[0].revents & POLLIN) != 0) return;
    for (auto& [key, known] : known_) {
      if (known.state == State::ASKING) settle(&known);
    }
  }
}

ReadyCall CallDecoder::decode(CallEvent call, const Known& known) const {
  ReadyCall ready;
  ready.call = std::move(call);
  CallEvent& event = ready.call;
  DecodedCall& decoded = ready.decoded;
  if (known.state != State::DESCRIBED || event.interfaceQuery || isReservedCode(event.code)) {
    return ready;
  }
  const InterfaceDefinition& definition = known.definition;
  const MethodDefinition* method = definition.findMethod(event.code);
  if (method == nullptr) {
    decoded.arguments.note = "no method of " + definition.name + " has this code";
    return ready;
  }
  event.hasMethod = true;
  event.method = String16(method->name.data(), method->name.size());

  if (event.request.size() < event.requestBytes) {
    decoded.arguments.note = cutNote("request", event.request.size(), event.requestBytes);
  } else {
    Parcel request;
    std::vector<InterfaceValue> arguments;
    status_t status = request.setData(event.request.data(), event.request.size());
    if (status == OK) status = readRequest(definition, *method, request, &arguments);
    if (status == OK) {
      decodeValues(definition, method->arguments, arguments, &decoded.arguments);
    } else {
      decoded.arguments.note =
          std::string("the request does not match the definition: ") + statusName(status);
    }
  }

  // A call that failed has a status, not results.
  if (event.status != OK) return ready;
  if (event.reply.size() < event.replyBytes) {
    decoded.results.note = cutNote("reply", event.reply.size(), event.replyBytes);
    return ready;
  }
  Parcel reply;
  std::vector<InterfaceValue> results;
  status_t status = reply.setData(event.reply.data(), event.reply.size());
  if (status == OK) status = readReply(definition, *method, reply, &results);
  if (status == OK) {
    decodeValues(definition, method->results, results, &decoded.results);
  } else {
    decoded.results.note =
        std::string("the reply does not match the definition: ") + statusName(status);
  }
  return ready;
}

}  // namespace ipcpoke::ctl
