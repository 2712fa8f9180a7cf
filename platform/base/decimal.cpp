#include "ipcpoke/decimal.h"

namespace ipcpoke {

bool parseDecimal(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
  }
  *value = number;
  return true;
}

bool parseDecimal(const char* text, uint64_t* value) {
  return text != nullptr && parseDecimal(std::string_view(text), value);
}

}  // namespace ipcpoke
