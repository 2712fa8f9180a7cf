// The values of a request as a service must receive them, and the parcel they make: what an echo
// service sends back for a call, built with the same Parcel writes the request consists of.
//
// Ownership: plain values; each parcel belongs to the caller.
// Thread-safety: plain values and pure functions.
#ifndef IPCPOKE_TESTS_HARNESS_REQUEST_VALUES_H_
#define IPCPOKE_TESTS_HARNESS_REQUEST_VALUES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipcpoke/parcel.h"

namespace ipcpoke::harness {

struct NullBinder {};

// The intent record's fields; an absent text is written as the null string.
struct Intent {
  std::optional<std::u16string> action = std::nullopt;
  std::optional<std::u16string> data = std::nullopt;
  std::optional<std::u16string> type = std::nullopt;
  int32_t launchFlags = 0;
  std::optional<std::u16string> component = std::nullopt;
};

// One value after the interface token.
using Value = std::variant<int32_t, std::u16string, NullBinder, Intent>;

// The interface token, then each value: an int32, a String16, a null binder, or an intent's seven
// values (action, data, type, launchFlags, component, 0, -1).
Parcel requestOf(const std::u16string& interfaceName, const std::vector<Value>& values);

// A reply of one int32.
Parcel int32Reply(int32_t value);

// "Result: ", the parcel's text and the line end: the tool's line for a reply.
std::string resultLine(const Parcel& reply);

}  // namespace ipcpoke::harness

#endif  // IPCPOKE_TESTS_HARNESS_REQUEST_VALUES_H_
