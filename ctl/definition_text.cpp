/*
 * Renders a parsed interface definition as text or JSON by walking its lists in order and
 * appending to one string, with no output of its own and nothing kept between calls. Both forms
 * share the same slot idea, a name with a type, and get the type's spelling from typeName(), which
 * takes the whole definition along with the type. In the text form only documentation goes through
 * displayText(); names and types are appended as they stand. The JSON form quotes every string
 * through jsonString().
 */
#include "definition_text.h"

#include "ctl_text.h"
#include "ipcpoke/string16.h"

namespace ipcpoke::ctl {
namespace {

String16 units(const std::string& utf8) { return String16(utf8.data(), utf8.size()); }

// One "/// line" per line of `doc`, indented.
void appendDoc(std::string* out, const std::string& doc, const char* indent) {
  // Without this return the loop would run once for an empty doc and print a bare "///".
  if (doc.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t end = doc.find('\n', start);
    std::string line =
        doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
    *out += indent;
    *out += line.empty() ? "///" : "/// " + displayText(units(line));
    *out += '\n';
    // Tested after the line is appended, so the last line is printed although no line feed ends
    // it: "a\n\nb" gives "/// a", "///", "/// b".
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

// No slots give an empty string, so the caller's parentheses stand as "()".
std::string slotList(const InterfaceDefinition& definition, const std::vector<NamedType>& slots) {
  std::string text;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) text += ", ";
    text += slots[i].name + ": " + typeName(definition, slots[i].type);
  }
  return text;
}

std::string slotsJson(const InterfaceDefinition& definition, const std::vector<NamedType>& slots) {
  std::string json = "[";
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) json += ",";
    json += "{\"name\":" + jsonString(slots[i].name) +
            ",\"type\":" + jsonString(typeName(definition, slots[i].type)) +
            ",\"doc\":" + jsonString(slots[i].doc) + "}";
  }
  return json + "]";
}

}  // namespace

std::string definitionText(const InterfaceDefinition& definition) {
  std::string text;
  appendDoc(&text, definition.doc, "");
  text += "interface " + definition.name + ";\n";
  // Structures and methods are separate lists in the model, so every structure is printed before
  // the first method, however the source mixed them.
  for (const StructDefinition& structure : definition.structs) {
    text += '\n';
    appendDoc(&text, structure.doc, "");
    text += "struct " + structure.name + " {\n";
    for (const NamedType& field : structure.fields) {
      appendDoc(&text, field.doc, "  ");
      text += "  " + field.name + ": " + typeName(definition, field.type) + ";\n";
    }
    text += "}\n";
  }
  for (const MethodDefinition& method : definition.methods) {
    text += '\n';
    appendDoc(&text, method.doc, "");
    text += method.name + "(" + slotList(definition, method.arguments) + ")";
    // A method without results has no arrow at all, as in "none() = 0;".
    if (!method.results.empty()) text += " -> (" + slotList(definition, method.results) + ")";
    text += " = " + std::to_string(method.code) + ";\n";
  }
  return text;
}

std::string definitionJson(const InterfaceDefinition& definition) {
  std::string json = "{\"interface\":" + jsonString(definition.name) +
                     ",\"doc\":" + jsonString(definition.doc) + ",\"structs\":[";
  for (size_t i = 0; i < definition.structs.size(); ++i) {
    const StructDefinition& structure = definition.structs[i];
    if (i > 0) json += ",";
    json += "{\"name\":" + jsonString(structure.name) + ",\"doc\":" + jsonString(structure.doc) +
            ",\"fields\":" + slotsJson(definition, structure.fields) + "}";
  }
  json += "],\"methods\":[";
  for (size_t i = 0; i < definition.methods.size(); ++i) {
    const MethodDefinition& method = definition.methods[i];
    if (i > 0) json += ",";
    json += "{\"name\":" + jsonString(method.name) + ",\"code\":" + std::to_string(method.code) +
            ",\"doc\":" + jsonString(method.doc) +
            ",\"arguments\":" + slotsJson(definition, method.arguments) +
            ",\"results\":" + slotsJson(definition, method.results) + "}";
  }
  return json + "]}\n";
}

}  // namespace ipcpoke::ctl
