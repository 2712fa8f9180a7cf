// Text for ipcpokectl's output: names and texts from the manager and from services turned into
// text output and JSON strings by the platform's display-text rules (ipcpoke/display_text.h), in
// the std::string the command writers build their lines in.
//
// Every function depends on its arguments alone.
#ifndef IPCPOKE_CTL_CTL_TEXT_H_
#define IPCPOKE_CTL_CTL_TEXT_H_

#include <string>

#include "ipcpoke/string16.h"

namespace ipcpoke::ctl {

// toDisplayText: the text output ipcpoke writes for the same units.
std::string displayText(const String16& text);

// toJsonString of the units, or of UTF-8 read as String16 reads it.
std::string jsonString(const String16& text);
std::string jsonString(const std::string& utf8);

// A command name as the kernel keeps it (bytes, carried as units 0..255) read as UTF-8, damaged
// sequences replaced as String16 replaces them.
String16 commandText(const String16& bytes);

// How many columns `utf8` takes, counting one per code point.
size_t displayWidth(const std::string& utf8);

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_CTL_TEXT_H_
