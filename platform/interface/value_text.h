// Text forms shared by the argument-word parser and the renderers: UTF-8 from and to UTF-16
// units, quoted strings, numbers and hex bytes, each spelled one way for both directions.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_INTERFACE_VALUE_TEXT_H_
#define IPCPOKE_INTERFACE_VALUE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ipcpoke {

// Strict UTF-8 to UTF-16 units: false for any invalid, overlong or surrogate sequence.
bool decodeUtf8(std::string_view utf8, std::u16string* units);

// A JSON string literal, quotes included, for raw units: '"' and '\' escaped, every control
// character (C0, DEL, C1) and every lone surrogate as \uXXXX, everything else UTF-8. So the
// result is safe on a terminal and reads back to the same units.
std::string quoteUnits(std::u16string_view units);

// The shortest text that reads back to the same double; NaN, Infinity and -Infinity for the
// values without digits.
std::string formatDouble(double value);

std::string hexBytes(const std::vector<uint8_t>& bytes);
// Pairs of hex digits, either case; false for an odd count or another character.
bool parseHexBytes(std::string_view text, std::vector<uint8_t>* bytes);

}  // namespace ipcpoke

#endif  // IPCPOKE_INTERFACE_VALUE_TEXT_H_
