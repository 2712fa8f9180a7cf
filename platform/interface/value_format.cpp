// Values rendered for people and for programs (docs/interfaces.md, "Output").
#include "interface/value_text.h"
#include "ipcpoke/interface_values.h"

namespace ipcpoke {
namespace {

enum class Form { TEXT, JSON };

// `nested` is true inside an array or a structure, where every form is the JSON-like one.
void format(const InterfaceDefinition& definition, const InterfaceType& type,
            const InterfaceValue& value, Form form, bool nested, std::string* out) {
  switch (type.kind()) {
    case TypeKind::INT32:
    case TypeKind::UINT32:
    case TypeKind::INT64: *out += std::to_string(value.integer); return;
    case TypeKind::BOOL: *out += value.integer != 0 ? "true" : "false"; return;
    case TypeKind::DOUBLE: {
      std::string number = formatDouble(value.real);
      bool digits = number != "NaN" && number != "Infinity" && number != "-Infinity";
      // JSON has no such numbers: there they are strings, which an argument word takes back.
      bool quoted = form == Form::JSON && !digits;
      if (quoted) *out += '"';
      *out += number;
      if (quoted) *out += '"';
      return;
    }
    case TypeKind::STRING:
    case TypeKind::NULLABLE_STRING:
      *out += value.isNull ? "null" : quoteUnits(value.text);
      return;
    case TypeKind::BINDER: *out += "null"; return;
    case TypeKind::BYTES:
      if (form == Form::TEXT && !nested) {
        *out += hexBytes(value.bytes);
      } else {
        *out += '"';
        *out += hexBytes(value.bytes);
        *out += '"';
      }
      return;
    case TypeKind::ARRAY:
      *out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) *out += ',';
        format(definition, type.element(), value.items[i], form, true, out);
      }
      *out += ']';
      return;
    case TypeKind::STRUCT: {
      if (type.structIndex() >= definition.structs.size()) return;
      const StructDefinition& structure = definition.structs[type.structIndex()];
      *out += '{';
      for (size_t i = 0; i < structure.fields.size() && i < value.items.size(); ++i) {
        if (i > 0) *out += ',';
        *out += '"';
        *out += structure.fields[i].name;
        *out += "\":";
        format(definition, structure.fields[i].type, value.items[i], form, true, out);
      }
      *out += '}';
      return;
    }
  }
}

}  // namespace

std::string formatValueText(const InterfaceDefinition& definition, const InterfaceType& type,
                            const InterfaceValue& value) {
  std::string out;
  format(definition, type, value, Form::TEXT, false, &out);
  return out;
}

std::string formatValueJson(const InterfaceDefinition& definition, const InterfaceType& type,
                            const InterfaceValue& value) {
  std::string out;
  format(definition, type, value, Form::JSON, false, &out);
  return out;
}

std::string formatResultsText(const InterfaceDefinition& definition, const MethodDefinition& method,
                              const std::vector<InterfaceValue>& results) {
  std::string out;
  for (size_t i = 0; i < method.results.size() && i < results.size(); ++i) {
    out += method.results[i].name + ": ";
    format(definition, method.results[i].type, results[i], Form::TEXT, false, &out);
    out += '\n';
  }
  return out;
}

std::string formatResultsJson(const InterfaceDefinition& definition, const MethodDefinition& method,
                              const std::vector<InterfaceValue>& results) {
  std::string out = "{";
  for (size_t i = 0; i < method.results.size() && i < results.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += method.results[i].name;
    out += "\":";
    format(definition, method.results[i].type, results[i], Form::JSON, false, &out);
  }
  out += "}\n";
  return out;
}

}  // namespace ipcpoke
