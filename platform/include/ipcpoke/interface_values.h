// Typed values of a described interface, for a generic caller that has a definition but no
// generated code: argument words parsed strictly into values, values written as a request, a
// reply read strictly back into values, and values rendered as text and as JSON. The encodings
// are those of docs/protocol.md and the word syntax and renderings those of docs/interfaces.md;
// each is given here once, so a tool and a generated proxy put the same bytes on the wire.
//
// Thread-safety: values are plain data; every function is pure but for the parcel it is given.
#ifndef IPCPOKE_INTERFACE_VALUES_H_
#define IPCPOKE_INTERFACE_VALUES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ipcpoke/interface_definition.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/status.h"

namespace ipcpoke {

// One value of one InterfaceType. Which members hold it depends on the type's kind:
//   INT32, UINT32, INT64, BOOL   integer (a bool is 0 or 1)
//   DOUBLE                        real
//   STRING, NULLABLE_STRING       text (raw UTF-16 units, lone surrogates kept) and isNull
//   BINDER                        nothing (it is always the null binder)
//   BYTES                         bytes
//   ARRAY                         items, one per element
//   STRUCT                        items, one per field, in the structure's order
struct InterfaceValue {
  int64_t integer = 0;
  double real = 0;
  std::u16string text;
  bool isNull = false;
  std::vector<uint8_t> bytes;
  std::vector<InterfaceValue> items;
};

// Why argument words were refused. `argument` is the argument's name (empty for a word beyond the
// last argument) and `message` a sentence for a usage error, naming the argument, e.g.
// "argument 'a' of add: not an int32: 'x'".
struct ArgumentError {
  std::string argument;
  std::string message;
};

// Parses one word per argument of `method`, in order, with the syntax of docs/interfaces.md. OK
// with `*values` holding one value per argument; BAD_VALUE with `*error` filled for a word that is
// not of its argument's type or out of its range, a missing argument or an extra word. Nothing is
// written anywhere on failure.
status_t parseArgumentWords(const InterfaceDefinition& definition, const MethodDefinition& method,
                            const std::vector<std::string>& words,
                            std::vector<InterfaceValue>* values, ArgumentError* error);

// Writes the interface token and one value per argument to `request`: the request a generated
// proxy sends. BAD_VALUE, with `request` in an unspecified state, when the values do not match
// the arguments (count, a string that must not be null, an array's or structure's shape); the
// parcel's error (TOO_LARGE) when they do not fit.
status_t writeRequest(const InterfaceDefinition& definition, const MethodDefinition& method,
                      const std::vector<InterfaceValue>& arguments, Parcel* request);

// Reads a reply of `method` from its start: one value per result, and nothing after them. OK with
// `*results` filled; NOT_ENOUGH_DATA when the reply ends early; BAD_VALUE when a value is
// malformed (a null where a string must not be null, a bool other than 0 or 1, a binder other
// than the null one, a negative count) or bytes follow the last result. `*results` is left as it
// was on failure.
status_t readReply(const InterfaceDefinition& definition, const MethodDefinition& method,
                   const Parcel& reply, std::vector<InterfaceValue>* results);

// Reads a request of `method` from its start, as its stub would: the interface token, which must
// name the definition's interface, then one value per argument, and nothing after them. OK with
// `*arguments` filled; BAD_INTERFACE for a token that is missing, cut or names another interface;
// otherwise what readReply() answers for the
// same fault. `*arguments` is left as it was on failure.
status_t readRequest(const InterfaceDefinition& definition, const MethodDefinition& method,
                     const Parcel& request, std::vector<InterfaceValue>* arguments);

// The same for one value of one type, at the parcel's read position, for a caller that reads or
// writes a request of its own.
status_t writeValue(const InterfaceDefinition& definition, const InterfaceType& type,
                    const InterfaceValue& value, Parcel* parcel);
status_t readValue(const InterfaceDefinition& definition, const InterfaceType& type,
                   const Parcel& parcel, InterfaceValue* value);

// One value as text in the argument-word syntax (so it can be typed back), except that a string
// is always quoted. Safe on a terminal: no control character, no lone surrogate and no invalid
// UTF-8 is written raw.
std::string formatValueText(const InterfaceDefinition& definition, const InterfaceType& type,
                            const InterfaceValue& value);
// One value as JSON (docs/interfaces.md): valid JSON text whatever the value holds.
std::string formatValueJson(const InterfaceDefinition& definition, const InterfaceType& type,
                            const InterfaceValue& value);

// Every result of `method`, one line each, "name: value\n"; nothing for a method without results.
std::string formatResultsText(const InterfaceDefinition& definition, const MethodDefinition& method,
                              const std::vector<InterfaceValue>& results);
// Every result of `method` as one JSON object, {"name":value,...} in the results' order, and a
// line feed.
std::string formatResultsJson(const InterfaceDefinition& definition, const MethodDefinition& method,
                              const std::vector<InterfaceValue>& results);

}  // namespace ipcpoke

#endif  // IPCPOKE_INTERFACE_VALUES_H_
