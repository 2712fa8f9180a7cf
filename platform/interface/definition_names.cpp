#include "interface/definition_names.h"

#include <algorithm>
#include <iterator>

namespace ipcpoke {
namespace {

// Sorted, for binary search.
constexpr std::string_view CPP_KEYWORDS[] = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char16_t", "char32_t", "char8_t", "class", "co_await", "co_return",
    "co_yield", "compl", "concept", "const", "const_cast", "consteval", "constexpr", "constinit",
    "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
    "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr",
    "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast",
    "struct", "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef",
    "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t",
    "while", "xor", "xor_eq",
};

// The language's own words and what Service, RefBase and the generated classes hold.
constexpr std::string_view TAKEN[] = {
    "binder", "bytes", "decStrong", "double", "incStrong", "int32", "int64", "interface",
    "interfaceName", "null", "onInterfaceQuery", "onTransact", "readField", "remote", "std",
    "string", "strongCount", "struct", "uint32", "writeField",
};

}  // namespace

bool isMemberName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool isCppKeyword(std::string_view name) {
  return std::binary_search(std::begin(CPP_KEYWORDS), std::end(CPP_KEYWORDS), name);
}

bool isReservedWord(std::string_view name) {
  return isCppKeyword(name) || std::find(std::begin(TAKEN), std::end(TAKEN), name) != std::end(TAKEN);
}

std::string constantName(std::string_view methodName) {
  std::string constant;
  for (size_t i = 0; i < methodName.size(); ++i) {
    char c = methodName[i];
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0) constant += '_';
    constant += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return constant;
}

}  // namespace ipcpoke
