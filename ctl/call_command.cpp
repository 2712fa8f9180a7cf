// `ipcpokectl call NAME METHOD [ARG...] [--json]`: one call of a described method, its arguments
// read strictly against the service's definition before anything is sent, its reply read back
// into the named results. A service without a definition is left to `ipcpoke call`.
#include "ctl.h"
#include "ctl_text.h"
#include "definition_lookup.h"
#include "ipcpoke/interface_values.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/string8.h"

namespace ipcpoke::ctl {

int runCall(const Options& options) {
  const std::string& name = options.operands[0];
  const std::string& methodWord = options.operands[1];
  const std::vector<std::string> words(options.operands.begin() + 2, options.operands.end());
  const std::string shown = displayText(String16(name.data(), name.size()));
  DescribedService service;
  int status = lookUpDescribed(options, name, &service);
  if (status == EXIT_NO_DEFINITION) {
    std::string interface = interfaceNameText(service);
    reportError("'" + shown + "'" + (interface.empty() ? "" : " (" + interface + ")") +
                " publishes no definition" + definitionStatusNote(service) +
                ": send it requests by code with 'ipcpoke call'");
    return status;
  }
  if (status != EXIT_OK) return status;

  const InterfaceDefinition& definition = service.definition;
  const MethodDefinition* method = definition.findMethod(methodWord);
  if (method == nullptr) {
    return definitionUsageError(definition.name + " has no method '" +
                                    displayText(String16(methodWord.data(), methodWord.size())) +
                                    "'",
                                name);
  }
  std::vector<InterfaceValue> arguments;
  ArgumentError argumentError;
  if (parseArgumentWords(definition, *method, words, &arguments, &argumentError) != OK) {
    return definitionUsageError(argumentError.message, name);
  }
  Parcel request;
  status_t written = writeRequest(definition, *method, arguments, &request);
  if (written != OK) {
    reportError("the request of " + method->name +
                " cannot be written: " + statusToString(written).c_str());
    return EXIT_ERROR;
  }

  Parcel reply;
  status_t called = service.binder->sendTransaction(method->code, request, &reply, 0);
  if (called != OK) {
    reportError(method->name + " failed: " + statusToString(called).c_str());
    return EXIT_ERROR;
  }
  std::vector<InterfaceValue> results;
  status_t read = readReply(definition, *method, reply, &results);
  if (read != OK) {
    reportError("the reply of " + method->name +
                " does not match its definition: " + statusToString(read).c_str());
    return EXIT_ERROR;
  }
  std::string text = options.json ? formatResultsJson(definition, *method, results)
                                  : formatResultsText(definition, *method, results);
  if (!writeOut(text) || !flushOut()) return EXIT_ERROR;
  return EXIT_OK;
}

}  // namespace ipcpoke::ctl
