// A definition as `ipcpokectl introspect` shows it: as text in the definition language itself
// (docs/interfaces.md), which parses back to the same interface, or as one JSON object.
//
// Every function depends on its arguments alone.
#ifndef IPCPOKE_CTL_DEFINITION_TEXT_H_
#define IPCPOKE_CTL_DEFINITION_TEXT_H_

#include <string>

#include "ipcpoke/interface_definition.h"

namespace ipcpoke::ctl {

// The interface line, then each structure and each method, in the order the model holds them,
// each after a blank line and its documentation comment. A method takes one line, `name(ARGUMENTS)
// -> (RESULTS) = CODE;`, its code in decimal. Documentation is printed safe for a terminal: a
// control character as \uXXXX, so no service can forge a line or move the cursor.
std::string definitionText(const InterfaceDefinition& definition);

// One JSON object and a line feed: {"interface", "doc", "structs": [{"name", "doc", "fields"}],
// "methods": [{"name", "code", "doc", "arguments", "results"}]}, each field, argument and result
// {"name", "type", "doc"}, types spelled as the language spells them.
std::string definitionJson(const InterfaceDefinition& definition);

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_DEFINITION_TEXT_H_
