// The definition model's small parts: types, method look-up and the error's rendering.
#include <charconv>

#include "ipcpoke/interface_definition.h"

namespace ipcpoke {

InterfaceType InterfaceType::of(TypeKind kind) {
  InterfaceType type;
  type.kind_ = kind;
  return type;
}

InterfaceType InterfaceType::arrayOf(InterfaceType element) {
  InterfaceType type;
  type.kind_ = TypeKind::ARRAY;
  type.element_.push_back(std::move(element));
  return type;
}

InterfaceType InterfaceType::structure(size_t index) {
  InterfaceType type;
  type.kind_ = TypeKind::STRUCT;
  type.structIndex_ = index;
  return type;
}

std::string typeName(const InterfaceDefinition& definition, const InterfaceType& type) {
  switch (type.kind()) {
    case TypeKind::INT32: return "int32";
    case TypeKind::UINT32: return "uint32";
    case TypeKind::INT64: return "int64";
    case TypeKind::BOOL: return "bool";
    case TypeKind::DOUBLE: return "double";
    case TypeKind::STRING: return "string";
    case TypeKind::NULLABLE_STRING: return "string?";
    case TypeKind::BINDER: return "binder";
    case TypeKind::BYTES: return "bytes";
    case TypeKind::ARRAY: return typeName(definition, type.element()) + "[]";
    case TypeKind::STRUCT:
      return type.structIndex() < definition.structs.size()
                 ? definition.structs[type.structIndex()].name
                 : std::string("?");
  }
  return "?";
}

const MethodDefinition* InterfaceDefinition::findMethod(std::string_view nameOrCode) const {
  for (const MethodDefinition& method : methods) {
    if (method.name == nameOrCode) return &method;
  }
  uint32_t code = 0;
  const char* first = nameOrCode.data();
  const char* last = first + nameOrCode.size();
  int base = 10;
  if (nameOrCode.size() > 2 && nameOrCode[0] == '0' && (nameOrCode[1] == 'x' || nameOrCode[1] == 'X')) {
    first += 2;
    base = 16;
  }
  if (first == last) return nullptr;
  auto [end, failure] = std::from_chars(first, last, code, base);
  if (failure != std::errc() || end != last) return nullptr;
  return findMethod(code);
}

const MethodDefinition* InterfaceDefinition::findMethod(uint32_t code) const {
  for (const MethodDefinition& method : methods) {
    if (method.code == code) return &method;
  }
  return nullptr;
}

std::string DefinitionError::toString() const {
  return file + ":" + std::to_string(position.line) + ":" + std::to_string(position.column) +
         ": " + message;
}

}  // namespace ipcpoke
