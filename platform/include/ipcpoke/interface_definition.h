// InterfaceDefinition: a service's interface as its definition text (an `.ipi` file, see
// docs/interfaces.md) describes it: the interface name, the structures, and each method with its
// transaction code, named typed arguments, named typed results and documentation.
//
// parseInterfaceDefinition() is the one reader of the language: the generator, the service side
// and the tools all go through it, so they agree on what a text means. It either fills the model
// whole or fails with the first error's position, never with a part of a model.
//
// fetchInterfaceDefinition() asks a live service for its definition (INTERFACE_DEFINITION_QUERY)
// and parses the answer.
//
// Names are ASCII, so the model holds them as std::string; documentation is UTF-8 as written.
// Thread-safety: the model is a value; concurrent reads are safe. The functions are pure but for
// fetchInterfaceDefinition(), which uses the handle as IBinder allows (one call at a time).
#ifndef IPCPOKE_INTERFACE_DEFINITION_H_
#define IPCPOKE_INTERFACE_DEFINITION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/ref_base.h"
#include "ipcpoke/status.h"

namespace ipcpoke {

// Most bytes of definition text a service may publish or a parser accepts.
constexpr size_t MAX_DEFINITION_BYTES = 256 * 1024;
// Most levels of arrays and structures inside one another that one type may take.
constexpr size_t MAX_TYPE_DEPTH = 16;

enum class TypeKind {
  INT32,
  UINT32,
  INT64,
  BOOL,
  DOUBLE,
  STRING,           // a String16 that must not be null
  NULLABLE_STRING,  // a String16 or the null string
  BINDER,           // the null binder object, the only one a parcel carries
  BYTES,            // a counted byte array
  ARRAY,            // a counted array of `element()`
  STRUCT,           // the structure `structIndex` of the definition
};

class InterfaceType {
 public:
  InterfaceType() = default;
  static InterfaceType of(TypeKind kind);
  static InterfaceType arrayOf(InterfaceType element);
  static InterfaceType structure(size_t index);

  TypeKind kind() const { return kind_; }
  // Only for STRUCT.
  size_t structIndex() const { return structIndex_; }
  // Only for ARRAY.
  const InterfaceType& element() const { return element_.front(); }

 private:
  TypeKind kind_ = TypeKind::INT32;
  size_t structIndex_ = 0;
  std::vector<InterfaceType> element_;  // one entry for ARRAY, none otherwise
};

struct SourcePosition {
  int line = 0;    // from 1
  int column = 0;  // from 1, in bytes
};

// A named, typed slot: an argument, a result or a structure's field.
struct NamedType {
  std::string name;
  InterfaceType type;
  std::string doc;
  SourcePosition position;
};

struct StructDefinition {
  std::string name;
  std::vector<NamedType> fields;  // at least one
  std::string doc;
  SourcePosition position;
};

struct MethodDefinition {
  std::string name;
  uint32_t code = 0;
  std::vector<NamedType> arguments;
  std::vector<NamedType> results;
  std::string doc;
  SourcePosition position;
};

struct InterfaceDefinition {
  std::string name;  // dotted, e.g. "demo.ICalc"; what INTERFACE_NAME_QUERY answers
  std::string doc;
  std::vector<StructDefinition> structs;
  std::vector<MethodDefinition> methods;  // in the order written

  // The method called `nameOrCode`, or whose code it spells (decimal or 0x hex); null if none.
  const MethodDefinition* findMethod(std::string_view nameOrCode) const;
  const MethodDefinition* findMethod(uint32_t code) const;
};

// A definition error, rendered by toString() as "FILE:LINE:COLUMN: message".
struct DefinitionError {
  std::string file;
  SourcePosition position;
  std::string message;
  std::string toString() const;
};

// Parses `text`. On success answers OK with `*definition` filled. On failure answers BAD_VALUE,
// leaves `*definition` as it was and, when `error` is given, says where and why; `fileName` is
// only used in the error. The errors: a syntax error, an unknown type, a duplicate code, method,
// structure, argument, result or field name, a reserved code (RESERVED_CODE_MASK), a bad name
// (not a letter followed by letters and digits, or a C++ keyword), a structure without fields,
// one that contains itself, a type nested deeper than MAX_TYPE_DEPTH, text over
// MAX_DEFINITION_BYTES or text that is not UTF-8.
status_t parseInterfaceDefinition(std::string_view text, std::string_view fileName,
                                  InterfaceDefinition* definition, DefinitionError* error);

// Codes a definition may not use: every code whose most significant byte is '_' (0x5F) belongs to
// the platform, INTERFACE_NAME_QUERY and INTERFACE_DEFINITION_QUERY among them.
constexpr uint32_t RESERVED_CODE_MASK = 0xFF000000;
constexpr uint32_t RESERVED_CODE_PREFIX = 0x5F000000;
constexpr bool isReservedCode(uint32_t code) {
  return (code & RESERVED_CODE_MASK) == RESERVED_CODE_PREFIX;
}

// The type as the language spells it: "int32", "string?", "Point[]", "bytes[][]".
std::string typeName(const InterfaceDefinition& definition, const InterfaceType& type);

// Asks `service` for its definition and parses it. OK with `*definition` and, when given,
// `*text` (the definition as published) filled. UNKNOWN_TRANSACTION when the service publishes
// none, including a service that answers the query with anything but one String16 of UTF-8
// definition text; BAD_VALUE, with `*error` set when given, when the text does not parse or names
// another interface than `expectedInterface` (when that is not empty); otherwise the status the
// transaction failed with.
status_t fetchInterfaceDefinition(const sp<IBinder>& service, std::string_view expectedInterface,
                                  InterfaceDefinition* definition, std::string* text,
                                  DefinitionError* error);

// The second half of fetchInterfaceDefinition(), for a caller that sent the query itself (with
// IBinder::startTransaction, not to wait for it): reads the reply the service answered it with,
// with the same answers but for the transaction's own failures.
status_t readDefinitionReply(const Parcel& reply, std::string_view expectedInterface,
                             InterfaceDefinition* definition, std::string* text,
                             DefinitionError* error);

}  // namespace ipcpoke

#endif  // IPCPOKE_INTERFACE_DEFINITION_H_
