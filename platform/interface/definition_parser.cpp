// The reader of the interface definition language (docs/interfaces.md): a small lexer and a
// recursive-descent parser over it, then a pass that resolves structure names and checks what
// only the whole text can show (duplicates, recursion, depth).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "interface/definition_names.h"
#include "ipcpoke/interface_definition.h"

namespace ipcpoke {
namespace {

enum class TokenKind { END, NAME, NUMBER, DOC, PUNCT };

struct Token {
  TokenKind kind = TokenKind::END;
  std::string text;  // the name, the number's digits, the doc line, or the punctuation
  SourcePosition position;
};

// A type as written, before structure names are resolved.
struct WrittenType {
  std::string base;
  bool nullable = false;
  size_t arrayDepth = 0;
  SourcePosition position;
};

struct WrittenSlot {
  NamedType slot;
  WrittenType type;
};

struct Failure {
  SourcePosition position;
  std::string message;
};

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '_'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Failure> parse(InterfaceDefinition* out);

 private:
  // The lexer.
  std::optional<Failure> next(Token* token);
  std::optional<Failure> advance() { return next(&current_); }
  bool isPunct(const char* punct) const {
    return current_.kind == TokenKind::PUNCT && current_.text == punct;
  }
  std::optional<Failure> expect(const char* punct, const char* what);
  std::string takeDoc();

  std::optional<Failure> parseInterfaceName(InterfaceDefinition* out);
  std::optional<Failure> parseStruct();
  std::optional<Failure> parseMethod();
  std::optional<Failure> parseSlots(const char* closing, const char* what,
                                    std::vector<WrittenSlot>* slots);
  std::optional<Failure> parseType(WrittenType* type);
  std::optional<Failure> checkMemberName(const Token& token, const char* what) const;

  std::optional<Failure> resolve(InterfaceDefinition* out);
  // A member named like a structure or a generated class would hide that type in the generated
  // code, where it is used unqualified.
  std::optional<Failure> clashesWithAType(const std::string& name, SourcePosition position) const;
  std::optional<Failure> resolveType(const WrittenType& written, InterfaceType* type) const;
  // `owner` is named in a failure as ownerPrefix + owner + "'"; the text is built only then.
  std::optional<Failure> resolveSlots(const std::vector<WrittenSlot>& written, const char* what,
                                      const char* ownerPrefix, const std::string& owner,
                                      std::vector<NamedType>* slots) const;

  std::string_view text_;
  size_t offset_ = 0;
  int line_ = 1;
  int column_ = 1;
  Token current_;
  std::vector<std::string> docLines_;

  struct WrittenStruct {
    StructDefinition definition;
    std::vector<WrittenSlot> fields;
  };
  struct WrittenMethod {
    MethodDefinition definition;
    SourcePosition codePosition;
    std::vector<WrittenSlot> arguments;
    std::vector<WrittenSlot> results;
  };
  std::vector<WrittenStruct> structs_;
  std::vector<WrittenMethod> methods_;
  std::map<std::string, size_t> structIndex_;
  std::string className_;  // the interface name's last word, once resolving starts
};

std::optional<Failure> Parser::next(Token* token) {
  for (;;) {
    while (offset_ < text_.size() && (text_[offset_] == ' ' || text_[offset_] == '\t' ||
                                      text_[offset_] == '\r' || text_[offset_] == '\n')) {
      if (text_[offset_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
      ++offset_;
    }
    token->position = {line_, column_};
    token->text.clear();
    if (offset_ >= text_.size()) {
      token->kind = TokenKind::END;
      return std::nullopt;
    }
    if (text_.substr(offset_, 2) == "//") {
      size_t end = text_.find('\n', offset_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view comment = text_.substr(offset_, end - offset_);
      column_ += static_cast<int>(comment.size());
      offset_ = end;
      if (comment.substr(0, 3) == "///" && comment.substr(0, 4) != "////") {
        std::string_view doc = comment.substr(3);
        if (!doc.empty() && doc[0] == ' ') doc.remove_prefix(1);
        while (!doc.empty() && (doc.back() == ' ' || doc.back() == '\t' || doc.back() == '\r')) {
          doc.remove_suffix(1);
        }
        docLines_.emplace_back(doc);
      }
      continue;
    }
    char c = text_[offset_];
    size_t length = 1;
    if (isNameStart(c)) {
      token->kind = TokenKind::NAME;
      while (offset_ + length < text_.size() && isNameChar(text_[offset_ + length])) ++length;
    } else if (c >= '0' && c <= '9') {
      token->kind = TokenKind::NUMBER;
      while (offset_ + length < text_.size() && isNameChar(text_[offset_ + length])) ++length;
    } else if (text_.substr(offset_, 2) == "->") {
      token->kind = TokenKind::PUNCT;
      length = 2;
    } else if (strchr(";:,(){}[]?=.", c) != nullptr) {
      token->kind = TokenKind::PUNCT;
    } else {
      std::string shown = static_cast<unsigned char>(c) >= 0x20 && c != 0x7F
                              ? std::string(1, c)
                              : "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 0xF]) +
                                    "0123456789abcdef"[c & 0xF];
      return Failure{token->position, "unexpected character '" + shown + "'"};
    }
    token->text.assign(text_.substr(offset_, length));
    offset_ += length;
    column_ += static_cast<int>(length);
    return std::nullopt;
  }
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::END: return "the end of the text";
    default: return "'" + token.text + "'";
  }
}

std::optional<Failure> Parser::expect(const char* punct, const char* what) {
  if (!isPunct(punct)) {
    return Failure{current_.position,
                   std::string("expected '") + punct + "' " + what + ", found " + describe(current_)};
  }
  return advance();
}

std::string Parser::takeDoc() {
  std::string doc;
  for (size_t i = 0; i < docLines_.size(); ++i) {
    if (i > 0) doc += '\n';
    doc += docLines_[i];
  }
  docLines_.clear();
  return doc;
}

std::optional<Failure> Parser::checkMemberName(const Token& token, const char* what) const {
  if (token.kind != TokenKind::NAME) {
    return Failure{token.position, std::string("expected ") + what + " name, found " + describe(token)};
  }
  if (!isMemberName(token.text)) {
    return Failure{token.position, std::string("bad name '") + token.text +
                                       "': a name is a letter followed by letters and digits"};
  }
  if (isReservedWord(token.text)) {
    return Failure{token.position, std::string("bad name '") + token.text + "': it is reserved"};
  }
  return std::nullopt;
}

std::optional<Failure> Parser::parse(InterfaceDefinition* out) {
  if (auto failure = advance()) return failure;
  if (auto failure = parseInterfaceName(out)) return failure;
  while (current_.kind != TokenKind::END) {
    if (current_.kind == TokenKind::NAME && current_.text == "struct") {
      if (auto failure = parseStruct()) return failure;
    } else if (current_.kind == TokenKind::NAME) {
      if (auto failure = parseMethod()) return failure;
    } else {
      return Failure{current_.position,
                     "expected a structure or a method, found " + describe(current_)};
    }
  }
  return resolve(out);
}

std::optional<Failure> Parser::parseInterfaceName(InterfaceDefinition* out) {
  if (current_.kind != TokenKind::NAME || current_.text != "interface") {
    return Failure{current_.position, "expected 'interface' first, found " + describe(current_)};
  }
  out->doc = takeDoc();
  if (auto failure = advance()) return failure;
  SourcePosition start = current_.position;
  std::string name;
  for (;;) {
    if (current_.kind != TokenKind::NAME) {
      return Failure{current_.position, "expected the interface name, found " + describe(current_)};
    }
    if (isCppKeyword(current_.text) || current_.text == "std") {
      return Failure{current_.position,
                     "bad name '" + current_.text + "': it is reserved"};
    }
    name += current_.text;
    if (auto failure = advance()) return failure;
    if (!isPunct(".")) break;
    name += '.';
    if (auto failure = advance()) return failure;
  }
  if (name.size() > 1024) return Failure{start, "the interface name is longer than 1024 bytes"};
  out->name = name;
  return expect(";", "after the interface name");
}

std::optional<Failure> Parser::parseStruct() {
  WrittenStruct written;
  written.definition.doc = takeDoc();
  if (auto failure = advance()) return failure;
  if (auto failure = checkMemberName(current_, "a structure")) return failure;
  written.definition.name = current_.text;
  written.definition.position = current_.position;
  if (auto failure = advance()) return failure;
  if (auto failure = expect("{", "after the structure name")) return failure;
  while (!isPunct("}")) {
    WrittenSlot field;
    field.slot.doc = takeDoc();
    if (auto failure = checkMemberName(current_, "a field")) return failure;
    field.slot.name = current_.text;
    field.slot.position = current_.position;
    if (auto failure = advance()) return failure;
    if (auto failure = expect(":", "after the field name")) return failure;
    if (auto failure = parseType(&field.type)) return failure;
    if (auto failure = expect(";", "after the field")) return failure;
    written.fields.push_back(std::move(field));
  }
  if (written.fields.empty()) {
    return Failure{written.definition.position,
                   "structure '" + written.definition.name + "' has no fields"};
  }
  docLines_.clear();
  if (auto failure = advance()) return failure;
  if (structIndex_.count(written.definition.name) != 0) {
    return Failure{written.definition.position,
                   "duplicate structure '" + written.definition.name + "'"};
  }
  structIndex_[written.definition.name] = structs_.size();
  structs_.push_back(std::move(written));
  return std::nullopt;
}

std::optional<Failure> Parser::parseMethod() {
  WrittenMethod written;
  written.definition.doc = takeDoc();
  if (auto failure = checkMemberName(current_, "a method")) return failure;
  written.definition.name = current_.text;
  written.definition.position = current_.position;
  if (auto failure = advance()) return failure;
  if (auto failure = expect("(", "after the method name")) return failure;
  if (auto failure = parseSlots(")", "an argument", &written.arguments)) return failure;
  if (isPunct("->")) {
    if (auto failure = advance()) return failure;
    if (auto failure = expect("(", "before the results")) return failure;
    if (auto failure = parseSlots(")", "a result", &written.results)) return failure;
  }
  if (auto failure = expect("=", "before the method's code")) return failure;
  if (current_.kind != TokenKind::NUMBER) {
    return Failure{current_.position, "expected the method's code, found " + describe(current_)};
  }
  written.codePosition = current_.position;
  const std::string& digits = current_.text;
  bool hex = digits.size() > 2 && (digits.compare(0, 2, "0x") == 0 || digits.compare(0, 2, "0X") == 0);
  uint64_t code = 0;
  bool valid = !digits.empty() && (hex || digits == "0" || digits[0] != '0');
  for (size_t i = hex ? 2 : 0; valid && i < digits.size(); ++i) {
    char c = digits[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
    if (digit < 0) valid = false;
    code = code * (hex ? 16 : 10) + static_cast<uint64_t>(digit < 0 ? 0 : digit);
    if (code > UINT32_MAX) {
      return Failure{current_.position, "code " + digits + " is out of range (0 to 4294967295)"};
    }
  }
  if (!valid) return Failure{current_.position, "bad code '" + digits + "'"};
  written.definition.code = static_cast<uint32_t>(code);
  if (isReservedCode(written.definition.code)) {
    return Failure{current_.position, "reserved code " + digits +
                                          ": the codes 0x5F000000 to 0x5FFFFFFF belong to the platform"};
  }
  if (auto failure = advance()) return failure;
  if (auto failure = expect(";", "after the method")) return failure;
  methods_.push_back(std::move(written));
  return std::nullopt;
}

std::optional<Failure> Parser::parseSlots(const char* closing, const char* what,
                                          std::vector<WrittenSlot>* slots) {
  docLines_.clear();
  if (isPunct(closing)) return advance();
  for (;;) {
    WrittenSlot slot;
    if (auto failure = checkMemberName(current_, what)) return failure;
    slot.slot.name = current_.text;
    slot.slot.position = current_.position;
    if (auto failure = advance()) return failure;
    if (auto failure = expect(":", "after the name")) return failure;
    if (auto failure = parseType(&slot.type)) return failure;
    slots->push_back(std::move(slot));
    if (isPunct(closing)) break;
    if (auto failure = expect(",", "or the closing parenthesis")) return failure;
  }
  docLines_.clear();
  return advance();
}

std::optional<Failure> Parser::parseType(WrittenType* type) {
  if (current_.kind != TokenKind::NAME) {
    return Failure{current_.position, "expected a type, found " + describe(current_)};
  }
  type->base = current_.text;
  type->position = current_.position;
  if (auto failure = advance()) return failure;
  if (isPunct("?")) {
    if (type->base != "string") {
      return Failure{current_.position, "only string may be nullable, not " + type->base};
    }
    type->nullable = true;
    if (auto failure = advance()) return failure;
  }
  while (isPunct("[")) {
    if (auto failure = advance()) return failure;
    if (auto failure = expect("]", "after '['")) return failure;
    ++type->arrayDepth;
  }
  return std::nullopt;
}

// Whether `name` is `className` followed by `suffix`, compared in place: this runs for every
// member, and a definition is parsed at every start of a tool that calls through it.
bool isClassName(std::string_view name, std::string_view className, std::string_view suffix) {
  return name.size() == className.size() + suffix.size() &&
         name.substr(0, className.size()) == className && name.substr(className.size()) == suffix;
}

bool takesAClassName(std::string_view name, std::string_view className) {
  return name == className || isClassName(name, className, "Proxy") ||
         isClassName(name, className, "Stub");
}

std::optional<Failure> Parser::clashesWithAType(const std::string& name,
                                                SourcePosition position) const {
  if (takesAClassName(name, className_) || structIndex_.count(name) != 0) {
    return Failure{position, "bad name '" + name + "': a type of the generated code has it"};
  }
  return std::nullopt;
}

std::optional<Failure> Parser::resolveType(const WrittenType& written, InterfaceType* type) const {
  // A table, not a map: a map would be built, node by node, at the first parse of every run.
  struct BuiltIn {
    std::string_view name;
    TypeKind kind;
  };
  static constexpr BuiltIn BUILT_IN[] = {
      {"int32", TypeKind::INT32},   {"uint32", TypeKind::UINT32}, {"int64", TypeKind::INT64},
      {"bool", TypeKind::BOOL},     {"double", TypeKind::DOUBLE}, {"string", TypeKind::STRING},
      {"binder", TypeKind::BINDER}, {"bytes", TypeKind::BYTES},
  };
  InterfaceType resolved;
  const BuiltIn* builtIn = nullptr;
  for (const BuiltIn& candidate : BUILT_IN) {
    if (candidate.name == written.base) builtIn = &candidate;
  }
  if (builtIn != nullptr) {
    resolved = InterfaceType::of(written.nullable ? TypeKind::NULLABLE_STRING : builtIn->kind);
  } else {
    auto found = structIndex_.find(written.base);
    if (found == structIndex_.end()) {
      return Failure{written.position, "unknown type '" + written.base + "'"};
    }
    resolved = InterfaceType::structure(found->second);
  }
  for (size_t i = 0; i < written.arrayDepth; ++i) resolved = InterfaceType::arrayOf(resolved);
  *type = resolved;
  return std::nullopt;
}

std::optional<Failure> Parser::resolveSlots(const std::vector<WrittenSlot>& written,
                                            const char* what, const char* ownerPrefix,
                                            const std::string& owner,
                                            std::vector<NamedType>* slots) const {
  // Most lists are a few names long, searched in place; a long one is checked through a set.
  constexpr size_t SHORT_LIST = 16;
  std::set<std::string_view> names;
  slots->reserve(slots->size() + written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    const WrittenSlot& slot = written[i];
    if (auto clash = clashesWithAType(slot.slot.name, slot.slot.position)) return clash;
    bool duplicate = false;
    if (written.size() <= SHORT_LIST) {
      for (size_t k = 0; k < i && !duplicate; ++k) {
        duplicate = written[k].slot.name == slot.slot.name;
      }
    } else {
      duplicate = !names.insert(slot.slot.name).second;
    }
    if (duplicate) {
      return Failure{slot.slot.position, std::string("duplicate ") + what + " '" + slot.slot.name +
                                             "' in " + ownerPrefix + owner + "'"};
    }
    NamedType resolved = slot.slot;
    if (auto failure = resolveType(slot.type, &resolved.type)) return failure;
    slots->push_back(std::move(resolved));
  }
  return std::nullopt;
}

// The structure a type holds, through any arrays, or none.
std::optional<size_t> heldStruct(const InterfaceType& type) {
  const InterfaceType* inner = &type;
  while (inner->kind() == TypeKind::ARRAY) inner = &inner->element();
  if (inner->kind() != TypeKind::STRUCT) return std::nullopt;
  return inner->structIndex();
}

// The structures that lie on a cycle of containment, found in one pass over them all (strongly
// connected components): a structure contains itself just when it does. Asking each structure
// whether it reaches itself took time quadratic in their number.
class CycleFinder {
 public:
  explicit CycleFinder(const std::vector<StructDefinition>& structs)
      : structs_(structs), index_(structs.size(), UNSEEN), low_(structs.size(), 0),
        onStack_(structs.size(), false), onCycle_(structs.size(), false) {
    for (size_t i = 0; i < structs.size(); ++i) {
      if (index_[i] == UNSEEN) visit(i);
    }
  }
  bool onCycle(size_t i) const { return onCycle_[i]; }

 private:
  static constexpr size_t UNSEEN = SIZE_MAX;

  void visit(size_t s) {
    index_[s] = low_[s] = next_++;
    stack_.push_back(s);
    onStack_[s] = true;
    for (const NamedType& field : structs_[s].fields) {
      std::optional<size_t> t = heldStruct(field.type);
      if (!t) continue;
      if (*t == s) onCycle_[s] = true;
      if (index_[*t] == UNSEEN) {
        visit(*t);
        low_[s] = std::min(low_[s], low_[*t]);
      } else if (onStack_[*t]) {
        low_[s] = std::min(low_[s], index_[*t]);
      }
    }
    if (low_[s] != index_[s]) return;
    size_t first = stack_.size();
    do --first; while (stack_[first] != s);
    bool several = stack_.size() - first > 1;
    for (size_t k = first; k < stack_.size(); ++k) {
      onStack_[stack_[k]] = false;
      if (several) onCycle_[stack_[k]] = true;
    }
    stack_.resize(first);
  }

  const std::vector<StructDefinition>& structs_;
  std::vector<size_t> index_;
  std::vector<size_t> low_;
  std::vector<bool> onStack_;
  std::vector<bool> onCycle_;
  std::vector<size_t> stack_;
  size_t next_ = 0;
};

// Whether structure `target` is reached from `type`, through any arrays and structures.
bool reaches(const std::vector<StructDefinition>& structs, const InterfaceType& type,
             size_t target, std::vector<bool>* visited) {
  if (type.kind() == TypeKind::ARRAY) return reaches(structs, type.element(), target, visited);
  if (type.kind() != TypeKind::STRUCT) return false;
  if (type.structIndex() == target) return true;
  if ((*visited)[type.structIndex()]) return false;
  (*visited)[type.structIndex()] = true;
  for (const NamedType& field : structs[type.structIndex()].fields) {
    if (reaches(structs, field.type, target, visited)) return true;
  }
  return false;
}

// How deep types nest, counting themselves, each structure's depth worked out once (the
// structures are known not to contain themselves): worked out afresh at every use, a chain of
// structures of several fields each took time exponential in its length.
class DepthMeter {
 public:
  explicit DepthMeter(const std::vector<StructDefinition>& structs)
      : structs_(structs), depths_(structs.size(), 0) {}

  size_t depthOf(const InterfaceType& type) {
    switch (type.kind()) {
      case TypeKind::ARRAY: return 1 + depthOf(type.element());
      case TypeKind::STRUCT: {
        size_t& depth = depths_[type.structIndex()];
        if (depth == 0) {
          size_t deepest = 0;
          for (const NamedType& field : structs_[type.structIndex()].fields) {
            deepest = std::max(deepest, depthOf(field.type));
          }
          depth = 1 + deepest;
        }
        return depth;
      }
      default: return 0;
    }
  }

 private:
  const std::vector<StructDefinition>& structs_;
  std::vector<size_t> depths_;  // 0 until worked out
};

std::optional<Failure> Parser::resolve(InterfaceDefinition* out) {
  className_ = out->name.substr(out->name.rfind('.') == std::string::npos
                                    ? 0
                                    : out->name.rfind('.') + 1);
  for (const WrittenStruct& written : structs_) {
    const std::string& name = written.definition.name;
    if (takesAClassName(name, className_)) {
      return Failure{written.definition.position,
                     "duplicate name '" + name + "': the interface's classes take it"};
    }
    StructDefinition resolved = written.definition;
    if (auto failure = resolveSlots(written.fields, "field", "structure '", name,
                                    &resolved.fields)) {
      return failure;
    }
    out->structs.push_back(std::move(resolved));
  }
  // The first structure that contains itself is named, at its first field that leads back.
  CycleFinder cycles(out->structs);
  for (size_t i = 0; i < out->structs.size(); ++i) {
    if (!cycles.onCycle(i)) continue;
    std::vector<bool> visited(out->structs.size(), false);
    for (const NamedType& field : out->structs[i].fields) {
      if (reaches(out->structs, field.type, i, &visited)) {
        return Failure{field.position,
                       "structure '" + out->structs[i].name + "' contains itself"};
      }
    }
  }
  std::map<std::string, SourcePosition> methodNames;
  std::set<std::string> constants;
  std::map<uint32_t, SourcePosition> codes;
  for (const WrittenMethod& written : methods_) {
    const MethodDefinition& method = written.definition;
    if (structIndex_.count(method.name) != 0 || !methodNames.emplace(method.name, method.position).second) {
      return Failure{method.position, "duplicate name '" + method.name + "'"};
    }
    if (auto clash = clashesWithAType(method.name, method.position)) return clash;
    std::string constant = constantName(method.name);
    if (!constants.insert(std::move(constant)).second) {
      return Failure{method.position, "duplicate name '" + method.name + "': its code constant " +
                                          constantName(method.name) + " is another method's"};
    }
    if (!codes.emplace(method.code, written.codePosition).second) {
      const SourcePosition& first = codes[method.code];
      return Failure{written.codePosition,
                     "duplicate code " + std::to_string(method.code) + ": method '" +
                         method.name + "' has the code of line " + std::to_string(first.line)};
    }
    MethodDefinition resolved = method;
    if (auto failure =
            resolveSlots(written.arguments, "argument", "'", method.name, &resolved.arguments)) {
      return failure;
    }
    if (auto failure =
            resolveSlots(written.results, "result", "'", method.name, &resolved.results)) {
      return failure;
    }
    // Arguments and results are parameters of one C++ function, so they share one namespace.
    for (const NamedType& result : resolved.results) {
      for (const NamedType& argument : resolved.arguments) {
        if (result.name == argument.name) {
          return Failure{result.position, "duplicate result '" + result.name + "' in '" +
                                              method.name + "': an argument has that name"};
        }
      }
    }
    out->methods.push_back(std::move(resolved));
  }
  // Checked once every type is known, at the slot whose type is too deep.
  DepthMeter depths(out->structs);
  auto tooDeep = [&](const std::vector<NamedType>& slots) -> std::optional<Failure> {
    for (const NamedType& slot : slots) {
      if (depths.depthOf(slot.type) > MAX_TYPE_DEPTH) {
        return Failure{slot.position, "the type of '" + slot.name + "' nests deeper than " +
                                          std::to_string(MAX_TYPE_DEPTH) + " levels"};
      }
    }
    return std::nullopt;
  };
  for (const StructDefinition& structure : out->structs) {
    if (auto failure = tooDeep(structure.fields)) return failure;
  }
  for (const MethodDefinition& method : out->methods) {
    if (auto failure = tooDeep(method.arguments)) return failure;
    if (auto failure = tooDeep(method.results)) return failure;
  }
  return std::nullopt;
}

// The position of the first byte that does not start valid UTF-8, if any.
std::optional<SourcePosition> firstInvalidUtf8(std::string_view text) {
  int line = 1;
  int column = 1;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length = byte < 0x80 ? 1 : byte >= 0xC2 && byte <= 0xDF ? 2
                                  : byte >= 0xE0 && byte <= 0xEF   ? 3
                                  : byte >= 0xF0 && byte <= 0xF4   ? 4
                                                                   : 0;
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length >= 3) {
      auto second = static_cast<unsigned char>(text[i + 1]);
      if (byte == 0xE0 && second < 0xA0) valid = false;  // overlong
      if (byte == 0xED && second > 0x9F) valid = false;  // a surrogate
      if (byte == 0xF0 && second < 0x90) valid = false;  // overlong
      if (byte == 0xF4 && second > 0x8F) valid = false;  // above U+10FFFF
    }
    if (!valid || byte == 0) return SourcePosition{line, column};
    if (byte == '\n') {
      ++line;
      column = 1;
    } else {
      column += static_cast<int>(length);
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace

status_t parseInterfaceDefinition(std::string_view text, std::string_view fileName,
                                  InterfaceDefinition* definition, DefinitionError* error) {
  auto fail = [&](SourcePosition position, std::string message) {
    if (error != nullptr) *error = DefinitionError{std::string(fileName), position, std::move(message)};
    return BAD_VALUE;
  };
  if (text.size() > MAX_DEFINITION_BYTES) {
    return fail({1, 1}, "the definition is longer than " + std::to_string(MAX_DEFINITION_BYTES) +
                            " bytes");
  }
  if (auto invalid = firstInvalidUtf8(text)) return fail(*invalid, "not UTF-8 text");
  InterfaceDefinition parsed;
  Parser parser(text);
  if (auto failure = parser.parse(&parsed)) return fail(failure->position, failure->message);
  *definition = std::move(parsed);
  return OK;
}

}  // namespace ipcpoke
