// The naming rules of the interface definition language, shared by its parser and its generator:
// what a name may be, which words are taken, and the constant a method's code gets.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_INTERFACE_DEFINITION_NAMES_H_
#define IPCPOKE_INTERFACE_DEFINITION_NAMES_H_

#include <string>
#include <string_view>

namespace ipcpoke {

// A letter, then letters and digits: no underscore, so that no name of a definition can meet a
// name the generated code makes up (those all hold one).
bool isMemberName(std::string_view name);

// A word of the language, a C++ keyword, or a member the generated classes already have.
bool isReservedWord(std::string_view name);

bool isCppKeyword(std::string_view name);

// "sayHello" -> "SAY_HELLO": the constant that holds a method's code.
std::string constantName(std::string_view methodName);

}  // namespace ipcpoke

#endif  // IPCPOKE_INTERFACE_DEFINITION_NAMES_H_
