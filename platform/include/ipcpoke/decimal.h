// parseDecimal: the one reading of a decimal count or number that a program takes from its
// command line, its environment or a file.
//
// The text is digits only: at least one, no sign, no space, nothing after them. A number too large
// for uint64_t is given as UINT64_MAX, so the caller's own upper bound refuses it and nothing
// overflows. For any other text (a null pointer included) it answers false and leaves `*value`
// alone. The range a number must fall in, and what to say when it does not, stay with the caller.
#ifndef IPCPOKE_DECIMAL_H_
#define IPCPOKE_DECIMAL_H_

#include <cstdint>
#include <string_view>

namespace ipcpoke {

bool parseDecimal(std::string_view text, uint64_t* value);
// As above; a null `text` (an unset variable) is not a number.
bool parseDecimal(const char* text, uint64_t* value);

}  // namespace ipcpoke

#endif  // IPCPOKE_DECIMAL_H_
