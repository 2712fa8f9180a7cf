#include "interface/cpp_generator.h"

#include <functional>
#include <vector>

#include "interface/definition_names.h"

namespace ipcpoke {
namespace {

// Names the generated code uses for itself hold '_', which no name of a definition does.
constexpr const char* STATUS = "::ipcpoke::status_t";
constexpr const char* PARCEL = "::ipcpoke::Parcel";

std::string cppType(const InterfaceDefinition& definition, const InterfaceType& type) {
  switch (type.kind()) {
    case TypeKind::INT32: return "int32_t";
    case TypeKind::UINT32: return "uint32_t";
    case TypeKind::INT64: return "int64_t";
    case TypeKind::BOOL: return "bool";
    case TypeKind::DOUBLE: return "double";
    case TypeKind::STRING: return "::ipcpoke::String16";
    case TypeKind::NULLABLE_STRING: return "std::optional<::ipcpoke::String16>";
    case TypeKind::BINDER: return "::ipcpoke::NullBinder";
    case TypeKind::BYTES: return "std::vector<uint8_t>";
    case TypeKind::ARRAY: return "std::vector<" + cppType(definition, type.element()) + ">";
    case TypeKind::STRUCT: return definition.structs[type.structIndex()].name;
  }
  return "void";
}

bool passedByValue(const InterfaceType& type) {
  switch (type.kind()) {
    case TypeKind::INT32:
    case TypeKind::UINT32:
    case TypeKind::INT64:
    case TypeKind::BOOL:
    case TypeKind::DOUBLE:
    case TypeKind::BINDER: return true;
    default: return false;
  }
}

std::string argumentDeclaration(const InterfaceDefinition& definition, const NamedType& slot) {
  std::string type = cppType(definition, slot.type);
  return (passedByValue(slot.type) ? type + " " : "const " + type + "& ") + slot.name;
}

// The parameter list of a method, arguments then result pointers.
std::string parameters(const InterfaceDefinition& definition, const MethodDefinition& method) {
  std::string out;
  for (const NamedType& slot : method.arguments) {
    if (!out.empty()) out += ", ";
    out += argumentDeclaration(definition, slot);
  }
  for (const NamedType& slot : method.results) {
    if (!out.empty()) out += ", ";
    out += cppType(definition, slot.type) + "* " + slot.name;
  }
  return out;
}

// Documentation as // comments at `indent`.
std::string comment(const std::string& doc, const std::string& indent) {
  if (doc.empty()) return "";
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = doc.find('\n', start);
    std::string line = doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out += indent + (line.empty() ? "//" : "// " + line) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A C++ string literal for UTF-8 text, in pieces of one line each.
std::string literal(std::string_view text) {
  std::string out = "\"";
  static constexpr char HEX[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += i + 1 < text.size() ? "\\n\"\n    \"" : "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c >= 0x80) {
      // Octal would swallow a following digit; a hex escape is ended with a new piece instead.
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
      out += "\" \"";
    } else if (c == '?' && i + 1 < text.size() && text[i + 1] == '?') {
      out += "?\" \"";  // no trigraph
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Names {
  std::vector<std::string> namespaces;
  std::string className;
  std::string guard;
};

Names namesOf(const InterfaceDefinition& definition) {
  Names names;
  size_t start = 0;
  for (;;) {
    size_t dot = definition.name.find('.', start);
    if (dot == std::string::npos) {
      names.className = definition.name.substr(start);
      break;
    }
    names.namespaces.push_back(definition.name.substr(start, dot - start));
    start = dot + 1;
  }
  names.guard = "IPCPOKE_GENERATED_";
  for (char c : definition.name) {
    names.guard += c == '.' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  names.guard += "_H_";
  return names;
}

std::string openNamespaces(const Names& names) {
  std::string out;
  for (const std::string& name : names.namespaces) out += "namespace " + name + " {\n";
  return out;
}

std::string closeNamespaces(const Names& names) {
  std::string out;
  for (size_t i = names.namespaces.size(); i > 0; --i) {
    out += "}  // namespace " + names.namespaces[i - 1] + "\n";
  }
  return out;
}

// Statements that run `call` for each slot while `status_` stays OK.
std::string eachSlot(const std::vector<NamedType>& slots, const std::string& indent,
                     const std::string& before, const std::string& after) {
  std::string out;
  for (const NamedType& slot : slots) {
    out += indent + "if (status_ == ::ipcpoke::OK) status_ = " + before + slot.name + after + ";\n";
  }
  return out;
}

std::string header(const InterfaceDefinition& definition, const Names& names,
                   std::string_view sourceName) {
  const std::string& cls = names.className;
  std::string out;
  out += "// Generated by ipcpoke-ipigen from " + std::string(sourceName) + ". Do not edit.\n";
  out += comment(definition.doc, "");
  out += "#ifndef " + names.guard + "\n#define " + names.guard + "\n\n";
  out += "#include <cstdint>\n#include <optional>\n#include <vector>\n\n";
  out += "#include <ipcpoke/ibinder.h>\n#include <ipcpoke/interface_codec.h>\n";
  out += "#include <ipcpoke/parcel.h>\n#include <ipcpoke/ref_base.h>\n";
  out += "#include <ipcpoke/service.h>\n#include <ipcpoke/status.h>\n";
  out += "#include <ipcpoke/string16.h>\n\n";
  out += openNamespaces(names) + "\n";
  for (const StructDefinition& structure : definition.structs) {
    out += "struct " + structure.name + ";\n";
  }
  if (!definition.structs.empty()) out += "\n";
  // Every structure's members are complete types once the structures come in dependency order.
  std::vector<bool> written(definition.structs.size(), false);
  std::function<void(size_t)> writeStruct;
  std::function<void(const InterfaceType&)> needs = [&](const InterfaceType& type) {
    if (type.kind() == TypeKind::ARRAY) needs(type.element());
    if (type.kind() == TypeKind::STRUCT) writeStruct(type.structIndex());
  };
  writeStruct = [&](size_t index) {
    if (written[index]) return;
    written[index] = true;
    const StructDefinition& structure = definition.structs[index];
    for (const NamedType& field : structure.fields) needs(field.type);
    out += comment(structure.doc, "");
    out += "struct " + structure.name + " {\n";
    for (const NamedType& field : structure.fields) {
      out += comment(field.doc, "  ");
      out += "  " + cppType(definition, field.type) + " " + field.name + "{};\n";
    }
    out += "\n  bool operator==(const " + structure.name + "&) const = default;\n};\n";
    out += std::string(STATUS) + " writeField(" + PARCEL + "* parcel_, const " + structure.name +
           "& value_);\n";
    out += std::string(STATUS) + " readField(const " + PARCEL + "& parcel_, " + structure.name +
           "* value_);\n\n";
  };
  for (size_t i = 0; i < definition.structs.size(); ++i) writeStruct(i);

  out += "// The interface's name, codes and definition, which proxy and stub share.\n";
  out += "class " + cls + " {\n public:\n";
  out += "  static constexpr const char* INTERFACE_NAME = " + literal(definition.name) + ";\n";
  for (const MethodDefinition& method : definition.methods) {
    out += "  static constexpr uint32_t " + constantName(method.name) + " = " +
           std::to_string(method.code) + "u;\n";
  }
  out += "  // The definition text, which the stub answers INTERFACE_DEFINITION_QUERY with.\n";
  out += "  static const char* const DEFINITION;\n};\n\n";

  out += "// Calls a remote " + definition.name +
         " through its handle. Each method answers OK with its results\n"
         "// filled, or the failure (the transaction's, or NOT_ENOUGH_DATA/BAD_VALUE for a reply "
         "that is not\n// exactly the results) with them untouched; a null result pointer drops "
         "that result.\n// A proxy of a null handle answers DEAD_OBJECT. Thread-safety: one call at a "
         "time, as for\n// the handle.\n";
  out += "class " + cls + "Proxy {\n public:\n";
  out += "  explicit " + cls + "Proxy(::ipcpoke::sp<::ipcpoke::IBinder> remote);\n";
  out += "  const ::ipcpoke::sp<::ipcpoke::IBinder>& remote() const { return remote_; }\n";
  for (const MethodDefinition& method : definition.methods) {
    out += "\n" + comment(method.doc, "  ");
    out += "  " + std::string(STATUS) + " " + method.name + "(" + parameters(definition, method) +
           ");\n";
  }
  out += "\n private:\n  ::ipcpoke::sp<::ipcpoke::IBinder> remote_;\n};\n\n";

  out += "// The service side of " + definition.name +
         ": a service derives from it and implements each method. The\n"
         "// dispatch checks the token and every argument before a method runs; a method's "
         "results start\n// out empty, and a status other than OK fails the call with it.\n"
         "// Thread-safety: as for Service.\n";
  out += "class " + cls + "Stub : public ::ipcpoke::Service {\n public:\n";
  out += "  " + cls + "Stub();\n";
  out += "  " + std::string(STATUS) + " onTransact(uint32_t code_, const " + PARCEL +
         "& data_, " + PARCEL + "* reply_,\n                                 uint32_t flags_) override;\n";
  out += "\n protected:\n";
  out += "  ~" + cls + "Stub() override = default;\n";
  for (const MethodDefinition& method : definition.methods) {
    out += "\n" + comment(method.doc, "  ");
    out += "  virtual " + std::string(STATUS) + " " + method.name + "(" +
           parameters(definition, method) + ") = 0;\n";
  }
  out += "};\n\n" + closeNamespaces(names) + "\n#endif  // " + names.guard + "\n";
  return out;
}

std::string source(const InterfaceDefinition& definition, const Names& names, std::string_view text,
                   std::string_view headerName, std::string_view sourceName) {
  const std::string& cls = names.className;
  std::string out;
  out += "// Generated by ipcpoke-ipigen from " + std::string(sourceName) + ". Do not edit.\n";
  out += "#include \"" + std::string(headerName) + "\"\n\n#include <utility>\n\n";
  out += openNamespaces(names) + "\n";
  out += "namespace {\n\nconst ::ipcpoke::String16& interfaceToken_() {\n"
         "  static const ::ipcpoke::String16 token(" + cls + "::INTERFACE_NAME);\n"
         "  return token;\n}\n\nconst ::ipcpoke::String16& definitionText_() {\n"
         "  static const ::ipcpoke::String16 text(" + cls + "::DEFINITION);\n"
         "  return text;\n}\n\n}  // namespace\n\n";
  out += "const char* const " + cls + "::DEFINITION =\n    " + literal(text) + ";\n\n";

  for (const StructDefinition& structure : definition.structs) {
    out += std::string(STATUS) + " writeField(" + PARCEL + "* parcel_, const " + structure.name +
           "& value_) {\n  using ::ipcpoke::codec::writeField;\n"
           "  ::ipcpoke::status_t status_ = ::ipcpoke::OK;\n";
    out += eachSlot(structure.fields, "  ", "writeField(parcel_, value_.", ")");
    out += "  return status_;\n}\n\n";
    out += std::string(STATUS) + " readField(const " + PARCEL + "& parcel_, " + structure.name +
           "* value_) {\n  using ::ipcpoke::codec::readField;\n"
           "  ::ipcpoke::status_t status_ = ::ipcpoke::OK;\n";
    out += eachSlot(structure.fields, "  ", "readField(parcel_, &value_->", ")");
    out += "  return status_;\n}\n\n";
  }

  out += cls + "Proxy::" + cls + "Proxy(::ipcpoke::sp<::ipcpoke::IBinder> remote)\n"
         "    : remote_(std::move(remote)) {}\n\n";
  for (const MethodDefinition& method : definition.methods) {
    out += std::string(STATUS) + " " + cls + "Proxy::" + method.name + "(" +
           parameters(definition, method) + ") {\n";
    out += "  using ::ipcpoke::codec::readField;\n  using ::ipcpoke::codec::writeField;\n";
    out += "  if (remote_ == nullptr) return ::ipcpoke::DEAD_OBJECT;\n";
    out += "  ::ipcpoke::Parcel request_;\n";
    out += "  ::ipcpoke::status_t status_ = request_.writeInterfaceToken(interfaceToken_());\n";
    out += eachSlot(method.arguments, "  ", "writeField(&request_, ", ")");
    out += "  if (status_ != ::ipcpoke::OK) return status_;\n";
    out += "  ::ipcpoke::Parcel reply_;\n";
    out += "  status_ = remote_->sendTransaction(" + cls + "::" + constantName(method.name) +
           ", request_, &reply_, 0);\n";
    out += "  if (status_ != ::ipcpoke::OK) return status_;\n";
    for (const NamedType& slot : method.results) {
      out += "  " + cppType(definition, slot.type) + " " + slot.name + "_{};\n";
    }
    for (const NamedType& slot : method.results) {
      out += "  if (status_ == ::ipcpoke::OK) status_ = readField(reply_, &" + slot.name + "_);\n";
    }
    if (!method.results.empty()) out += "  if (status_ != ::ipcpoke::OK) return status_;\n";
    out += "  if (reply_.dataAvail() != 0) return ::ipcpoke::BAD_VALUE;\n";
    for (const NamedType& slot : method.results) {
      out += "  if (" + slot.name + " != nullptr) *" + slot.name + " = " +
             (passedByValue(slot.type) ? slot.name + "_" : "std::move(" + slot.name + "_)") + ";\n";
    }
    out += "  return ::ipcpoke::OK;\n}\n\n";
  }

  out += cls + "Stub::" + cls + "Stub() : ::ipcpoke::Service(interfaceToken_()) {}\n\n";
  out += std::string(STATUS) + " " + cls + "Stub::onTransact(uint32_t code_, const " + PARCEL +
         "& data_,\n    " + PARCEL + "* reply_, uint32_t) {\n";
  out += "  using ::ipcpoke::codec::readField;\n  using ::ipcpoke::codec::writeField;\n";
  out += "  if (code_ == ::ipcpoke::INTERFACE_DEFINITION_QUERY) {\n"
         "    return reply_->writeString16(definitionText_());\n  }\n";
  if (!definition.methods.empty()) out += "  ::ipcpoke::status_t status_ = ::ipcpoke::OK;\n";
  out += "  switch (code_) {\n";
  for (const MethodDefinition& method : definition.methods) {
    out += "    case " + cls + "::" + constantName(method.name) + ": {\n";
    out += "      if (data_.enforceInterface(interfaceName()) != ::ipcpoke::OK) {\n"
           "        return ::ipcpoke::BAD_INTERFACE;\n      }\n";
    for (const NamedType& slot : method.arguments) {
      out += "      " + cppType(definition, slot.type) + " " + slot.name + "{};\n";
    }
    out += eachSlot(method.arguments, "      ", "readField(data_, &", ")");
    if (!method.arguments.empty()) out += "      if (status_ != ::ipcpoke::OK) return status_;\n";
    out += "      if (data_.dataAvail() != 0) return ::ipcpoke::BAD_VALUE;\n";
    for (const NamedType& slot : method.results) {
      out += "      " + cppType(definition, slot.type) + " " + slot.name + "{};\n";
    }
    std::string call;
    for (const NamedType& slot : method.arguments) call += (call.empty() ? "" : ", ") + slot.name;
    for (const NamedType& slot : method.results) call += (call.empty() ? "&" : ", &") + slot.name;
    out += "      status_ = this->" + method.name + "(" + call + ");\n";
    out += "      if (status_ != ::ipcpoke::OK) return status_;\n";
    out += eachSlot(method.results, "      ", "writeField(reply_, ", ")");
    out += "      return status_ != ::ipcpoke::OK ? status_ : reply_->errorCheck();\n    }\n";
  }
  out += "    default:\n      break;\n  }\n  return ::ipcpoke::UNKNOWN_TRANSACTION;\n}\n\n";
  out += closeNamespaces(names);
  return out;
}

}  // namespace

GeneratedCode generateCpp(const InterfaceDefinition& definition, std::string_view text,
                          std::string_view headerName, std::string_view sourceName) {
  Names names = namesOf(definition);
  return GeneratedCode{header(definition, names, sourceName),
                       source(definition, names, text, headerName, sourceName)};
}

}  // namespace ipcpoke
