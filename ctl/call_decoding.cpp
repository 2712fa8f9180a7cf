#include "call_decoding.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "ipcpoke/interface_values.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/string8.h"

namespace ipcpoke::ctl {
namespace {

// Services and processes remembered at most; past it the memory starts again, so a monitor left
// running while services restart for days stays small.
constexpr size_t MAX_KNOWN = 256;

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

const CallDecoder::Known& CallDecoder::knownOf(const CallEvent& call) {
  auto key = std::make_pair(std::u16string(call.service.view()), call.hostPid);
  auto found = known_.find(key);
  if (found != known_.end()) return found->second;
  if (known_.size() >= MAX_KNOWN) known_.clear();
  Known& known = known_[key];
  if (!lookUps_) return known;
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return known;
  // The lookup and the query are a call each, on connections of their own: the service answers
  // the query as any other call, between its callers' calls, and a service that does not answer
  // holds this monitor for the platform's time-out once, then stays undescribed.
  sp<IBinder> binder = manager->findService(call.service, nullptr);
  if (binder == nullptr) return known;
  known.described =
      fetchInterfaceDefinition(binder, "", &known.definition, nullptr, nullptr) == OK;
  return known;
}

void CallDecoder::decode(CallEvent* call, DecodedCall* decoded) {
  *decoded = DecodedCall();
  const Known& known = knownOf(*call);
  if (!known.described || call->interfaceQuery || isReservedCode(call->code)) return;
  const InterfaceDefinition& definition = known.definition;
  const MethodDefinition* method = definition.findMethod(call->code);
  if (method == nullptr) {
    decoded->arguments.note = "no method of " + definition.name + " has this code";
    return;
  }
  call->hasMethod = true;
  call->method = String16(method->name.data(), method->name.size());

  if (call->request.size() < call->requestBytes) {
    decoded->arguments.note = cutNote("request", call->request.size(), call->requestBytes);
  } else {
    Parcel request;
    std::vector<InterfaceValue> arguments;
    status_t status = request.setData(call->request.data(), call->request.size());
    if (status == OK) status = readRequest(definition, *method, request, &arguments);
    if (status == OK) {
      decodeValues(definition, method->arguments, arguments, &decoded->arguments);
    } else {
      decoded->arguments.note =
          std::string("the request does not match the definition: ") + statusName(status);
    }
  }

  // A call that failed has a status, not results.
  if (call->status != OK) return;
  if (call->reply.size() < call->replyBytes) {
    decoded->results.note = cutNote("reply", call->reply.size(), call->replyBytes);
    return;
  }
  Parcel reply;
  std::vector<InterfaceValue> results;
  status_t status = reply.setData(call->reply.data(), call->reply.size());
  if (status == OK) status = readReply(definition, *method, reply, &results);
  if (status == OK) {
    decodeValues(definition, method->results, results, &decoded->results);
  } else {
    decoded->results.note =
        std::string("the reply does not match the definition: ") + statusName(status);
  }
}

}  // namespace ipcpoke::ctl
