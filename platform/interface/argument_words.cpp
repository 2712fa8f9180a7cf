// Argument words to values, strictly (docs/interfaces.md, "Argument words"): one word per
// argument; scalars and strings as they are typed, arrays and structures in a JSON-like form.
#include <charconv>
#include <climits>
#include <cmath>
#include <map>

#include "interface/value_text.h"
#include "ipcpoke/interface_values.h"

namespace ipcpoke {
namespace {

// Why a word was refused, without the argument it belongs to.
struct WordFailure {
  // Follows the argument's label in the final error text. For arrays and structures it ends with a
  // byte position inside the word.
  std::string message;
};

// Makes a word fit to stand in an error message: quoteUnits() works on UTF-16 units, so the word
// is decoded first, and one that does not decode is replaced by a fixed note instead of putting
// its raw bytes in the message.
std::string shownWord(std::string_view word) {
  std::u16string units;
  if (!decodeUtf8(word, &units)) return "(not UTF-8)";
  return quoteUnits(units);
}

// Parses the sign, the 0x prefix and the digits separately: the digits go into an unsigned 64-bit
// magnitude, which is then checked against the bounds of `kind`. The whole text must be used up,
// so "12a" and "" fail. from_chars takes no minus sign for an unsigned type, which also refuses
// "--5" and "0x-5". `*value` is written only on success.
bool parseInteger(std::string_view text, TypeKind kind, int64_t* value) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  // Needs at least one character after the prefix. A bare "0x" stays decimal, where parsing stops
  // at the 'x' and the word is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (failure != std::errc() || end != text.data() + text.size()) return false;
  int64_t lowest = kind == TypeKind::INT32 ? INT32_MIN : kind == TypeKind::UINT32 ? 0 : INT64_MIN;
  uint64_t highest = kind == TypeKind::INT32 ? INT32_MAX : kind == TypeKind::UINT32 ? UINT32_MAX
                                                                                    : INT64_MAX;
  // Adding 1 before negating keeps INT64_MIN from overflowing int64_t. For INT32 the limit is
  // 2147483647 + 1 = 2147483648, so "-2147483648" passes and "-2147483649" does not.
  if (negative) {
    // The magnitude of the lowest value, computed without overflow.
    uint64_t limit = static_cast<uint64_t>(-(lowest + 1)) + 1;
    // A lowest bound of zero means UINT32, where "-0" is still accepted as 0 and any other
    // negative number is refused.
    if (lowest == 0 ? magnitude != 0 : magnitude > limit) return false;
    *value = magnitude == 0 ? 0 : static_cast<int64_t>(0 - magnitude);
    return true;
  }
  if (magnitude > highest) return false;
  *value = static_cast<int64_t>(magnitude);
  return true;
}

// "1.5", "-2e10", "NaN", "Infinity", "-Infinity"; no hex, no "inf", no leading '+'.
bool parseDouble(std::string_view text, double* value, bool* outOfRange) {
  *outOfRange = false;
  // The named values are matched before the character check below, which has no letters but 'e'
  // and 'E' and would refuse them.
  if (text == "NaN") {
    *value = std::nan("");
    return true;
  }
  if (text == "Infinity" || text == "-Infinity") {
    *value = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (text.empty()) return false;
  // from_chars by itself would also accept spellings such as "inf" and "nan"; limiting the
  // characters first leaves the three names above as the one way to write those values.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  if (text[0] == '+') return false;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // Checked before the range, so that `outOfRange` is set only for a well-formed number: "1e999"
  // is out of range, while "1e999-" is simply not a double.
  if (end != text.data() + text.size()) return false;
  if (failure == std::errc::result_out_of_range) {
    *outOfRange = true;
    return false;
  }
  return failure == std::errc();
}

// Spelled as an integer, whatever its size: '-'?, then decimal digits or 0x and hex digits.
bool looksLikeInteger(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  if (text.empty()) return false;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return false;
  }
  return true;
}

// The indefinite article for a type's name in messages; of the integer kinds, UINT32 takes "a".
const char* article(TypeKind kind) {
  return kind == TypeKind::INT32 || kind == TypeKind::INT64 ? "an" : "a";
}

// Reads the JSON-like form of arrays and structures and of the values inside them.
class CompositeReader {
 public:
  CompositeReader(const InterfaceDefinition& definition, std::string_view text)
      : definition_(definition), text_(text) {}

  // Reads exactly one value and insists that only white space follows it, so "[1] 2" fails. After
  // a failure `*value` may be partly filled and must not be used.
  bool read(const InterfaceType& type, InterfaceValue* value, WordFailure* failure) {
    if (!readValue(type, value, failure, 0)) return false;
    skipSpace();
    if (offset_ != text_.size()) return fail(failure, "unexpected text after the value");
    return true;
  }

 private:
  // Always answers false, so callers can return it directly. The position counts from 1 and is
  // where reading stopped, which for a refused bare token is just past it: in "[1,x]" read as
  // integers, the 'x' is byte 4 and the message says byte 5.
  bool fail(WordFailure* failure, const std::string& message) {
    failure->message = message + " at byte " + std::to_string(offset_ + 1);
    return false;
  }

  void skipSpace() {
    while (offset_ < text_.size() && (text_[offset_] == ' ' || text_[offset_] == '\t' ||
                                      text_[offset_] == '\n' || text_[offset_] == '\r')) {
      ++offset_;
    }
  }

  // Consumes `c` if it comes next after white space. When it does not, only the white space is
  // skipped, so the caller can go on to try something else.
  bool take(char c) {
    skipSpace();
    if (offset_ < text_.size() && text_[offset_] == c) {
      ++offset_;
      return true;
    }
    return false;
  }

  // A bare token: a number, true, false, null, NaN, Infinity or a field name.
  std::string_view bareToken() {
    skipSpace();
    size_t start = offset_;
    while (offset_ < text_.size()) {
      char c = text_[offset_];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '-' || c == '+' || c == '.')) {
        break;
      }
      ++offset_;
    }
    // May be empty, when the next character cannot belong to a token or the text has ended. The
    // callers refuse that through their own checks.
    return text_.substr(start, offset_ - start);
  }

  // Alternates between a run of plain bytes, decoded as one piece, and a single escape, until the
  // closing quote. Cutting the runs at '"' and '\' cannot split a character, since bytes of a
  // multi-byte UTF-8 sequence are all 0x80 or above.
  bool readQuoted(std::u16string* units, WordFailure* failure) {
    skipSpace();
    if (offset_ >= text_.size() || text_[offset_] != '"') return fail(failure, "expected a string");
    ++offset_;
    units->clear();
    for (;;) {
      size_t start = offset_;
      while (offset_ < text_.size() && text_[offset_] != '"' && text_[offset_] != '\\') {
        // Without the cast, a platform with signed char would see bytes of 0x80 and above as
        // negative and refuse all non-ASCII text. A control character can still be given as an
        // escape.
        if (static_cast<unsigned char>(text_[offset_]) < 0x20) {
          return fail(failure, "a control character inside a string");
        }
        ++offset_;
      }
      std::u16string piece;
      if (!decodeUtf8(text_.substr(start, offset_ - start), &piece)) {
        return fail(failure, "a string that is not UTF-8");
      }
      *units += piece;
      if (offset_ >= text_.size()) return fail(failure, "an unterminated string");
      // The run ended at a quote or a backslash, and this steps over either; past this point it
      // was a backslash.
      if (text_[offset_++] == '"') return true;
      if (offset_ >= text_.size()) return fail(failure, "an unterminated string");
      char escape = text_[offset_++];
      static const std::map<char, char16_t> SIMPLE = {{'"', u'"'},  {'\\', u'\\'}, {'/', u'/'},
                                                      {'b', u'\b'}, {'f', u'\f'},  {'n', u'\n'},
                                                      {'r', u'\r'}, {'t', u'\t'}};
      auto simple = SIMPLE.find(escape);
      if (simple != SIMPLE.end()) {
        units->push_back(simple->second);
        continue;
      }
      if (escape != 'u' || offset_ + 4 > text_.size()) return fail(failure, "a bad escape");
      uint16_t unit = 0;
      auto [end, error] = std::from_chars(text_.data() + offset_, text_.data() + offset_ + 4, unit, 16);
      if (error != std::errc() || end != text_.data() + offset_ + 4) {
        return fail(failure, "a bad \\u escape");
      }
      offset_ += 4;
      // Units are kept as they are, lone surrogates too: that is what a string may hold.
      units->push_back(static_cast<char16_t>(unit));
    }
  }

  bool readValue(const InterfaceType& type, InterfaceValue* value, WordFailure* failure,
                 size_t depth) {
    *value = InterfaceValue();
    switch (type.kind()) {
      case TypeKind::INT32:
      case TypeKind::UINT32:
      case TypeKind::INT64: {
        std::string_view token = bareToken();
        if (!parseInteger(token, type.kind(), &value->integer)) {
          return fail(failure, std::string("expected ") + article(type.kind()) + " " +
                                   typeName(definition_, type) + " in range");
        }
        return true;
      }
      case TypeKind::BOOL: {
        std::string_view token = bareToken();
        if (token != "true" && token != "false") return fail(failure, "expected true or false");
        value->integer = token == "true" ? 1 : 0;
        return true;
      }
      case TypeKind::DOUBLE: {
        skipSpace();
        std::u16string quoted;
        bool outOfRange = false;
        // JSON has no number for these three values, so they are accepted as strings as well as
        // bare. Any other quoted text is refused, "1.5" included.
        if (offset_ < text_.size() && text_[offset_] == '"') {
          if (!readQuoted(&quoted, failure)) return false;
          if (quoted == u"NaN" || quoted == u"Infinity" || quoted == u"-Infinity") {
            std::string ascii(quoted.begin(), quoted.end());
            return parseDouble(ascii, &value->real, &outOfRange);
          }
          return fail(failure, "expected a double");
        }
        if (!parseDouble(bareToken(), &value->real, &outOfRange)) {
          return fail(failure, outOfRange ? "a double out of range" : "expected a double");
        }
        return true;
      }
      case TypeKind::STRING:
      case TypeKind::NULLABLE_STRING:
      case TypeKind::BINDER: {
        skipSpace();
        // A quoted string cannot begin with 'n', so one character decides between null and a
        // string.
        if (offset_ < text_.size() && text_[offset_] == 'n') {
          if (bareToken() != "null" || type.kind() == TypeKind::STRING) {
            return fail(failure, "expected a quoted string");
          }
          value->isNull = true;
          return true;
        }
        if (type.kind() == TypeKind::BINDER) return fail(failure, "expected null");
        return readQuoted(&value->text, failure);
      }
      case TypeKind::BYTES: {
        std::u16string hex;
        if (!readQuoted(&hex, failure)) return false;
        std::string ascii;
        // A plain cast would keep only the low byte and turn U+0141 into 'A', a hex digit; '?' is
        // not one.
        for (char16_t unit : hex) ascii += unit < 0x80 ? static_cast<char>(unit) : '?';
        if (!parseHexBytes(ascii, &value->bytes)) return fail(failure, "expected hex bytes");
        return true;
      }
      case TypeKind::ARRAY: {
        if (!take('[')) return fail(failure, "expected '['");
        // The empty array is settled here, because the loop below needs a value after '[' and
        // after each comma. That also refuses a trailing comma, as in "[1,]".
        if (take(']')) return true;
        do {
          value->items.emplace_back();
          if (!readValue(type.element(), &value->items.back(), failure, depth + 1)) return false;
        } while (take(','));
        if (!take(']')) return fail(failure, "expected ',' or ']'");
        return true;
      }
      case TypeKind::STRUCT: {
        const StructDefinition& structure = definition_.structs[type.structIndex()];
        if (!take('{')) return fail(failure, "expected '{'");
        std::vector<bool> seen(structure.fields.size(), false);
        // Sized up front because fields may come in any order while items follow the definition's
        // order: with fields x and y, "{y:2,x:1}" stores 1 in items[0] and 2 in items[1].
        value->items.resize(structure.fields.size());
        if (!take('}')) {
          do {
            skipSpace();
            std::string key;
            if (offset_ < text_.size() && text_[offset_] == '"') {
              std::u16string units;
              if (!readQuoted(&units, failure)) return false;
              // As with hex bytes, a non-ASCII unit must not be cut down to an ASCII letter:
              // U+0178 would become 'x' and could match a field.
              for (char16_t unit : units) key += unit < 0x80 ? static_cast<char>(unit) : '?';
            } else {
              key = std::string(bareToken());
            }
            size_t index = 0;
            while (index < structure.fields.size() && structure.fields[index].name != key) ++index;
            if (index == structure.fields.size()) {
              return fail(failure, "no field '" + key + "' in " + structure.name);
            }
            if (seen[index]) return fail(failure, "field '" + key + "' given twice");
            seen[index] = true;
            if (!take(':')) return fail(failure, "expected ':' after '" + key + "'");
            if (!readValue(structure.fields[index].type, &value->items[index], failure,
                           depth + 1)) {
              return false;
            }
          } while (take(','));
          if (!take('}')) return fail(failure, "expected ',' or '}'");
        }
        // Every field is required, nullable ones too, which are written as null. The first one
        // missing in the definition's order is named, so "{}" is valid only for a structure
        // without fields.
        for (size_t i = 0; i < seen.size(); ++i) {
          if (!seen[i]) return fail(failure, "field '" + structure.fields[i].name + "' missing");
        }
        return true;
      }
    }
    return fail(failure, "an unknown type");
  }

  const InterfaceDefinition& definition_;
  std::string_view text_;
  size_t offset_ = 0;
};

// Parses one whole word. Scalars and strings are taken as typed, with no quotes, escapes or
// surrounding white space removed; arrays and structures go to CompositeReader, inside which
// strings do need quotes.
bool parseWord(const InterfaceDefinition& definition, const InterfaceType& type,
               const std::string& word, InterfaceValue* value, WordFailure* failure) {
  *value = InterfaceValue();
  std::string expected = typeName(definition, type);
  switch (type.kind()) {
    case TypeKind::INT32:
    case TypeKind::UINT32:
    case TypeKind::INT64: {
      // Told apart so that a user learns which bound the number broke.
      if (parseInteger(word, type.kind(), &value->integer)) return true;
      bool number = looksLikeInteger(word);
      failure->message = number ? "out of range for " + expected + ": " + shownWord(word)
                                : std::string("not ") + article(type.kind()) + " " + expected +
                                      ": " + shownWord(word);
      return false;
    }
    case TypeKind::BOOL:
      if (word == "true" || word == "false") {
        value->integer = word == "true" ? 1 : 0;
        return true;
      }
      failure->message = "not a bool (true or false): " + shownWord(word);
      return false;
    case TypeKind::DOUBLE: {
      bool outOfRange = false;
      if (parseDouble(word, &value->real, &outOfRange)) return true;
      failure->message = (outOfRange ? "out of range for double: " : "not a double: ") + shownWord(word);
      return false;
    }
    case TypeKind::NULLABLE_STRING:
      if (word == "null") {
        value->isNull = true;
        return true;
      }
      // The bare word null already means no string, so the text "null" is typed with a backslash
      // before it. Other words fall through and are kept as typed; for a plain STRING, null is
      // ordinary text.
      if (word == "\\null") {
        value->text = u"null";
        return true;
      }
      [[fallthrough]];
    case TypeKind::STRING:
      if (decodeUtf8(word, &value->text)) return true;
      failure->message = "not UTF-8 text";
      return false;
    case TypeKind::BINDER:
      if (word == "null") return true;
      failure->message = "a binder can only be null: " + shownWord(word);
      return false;
    case TypeKind::BYTES:
      if (parseHexBytes(word, &value->bytes)) return true;
      failure->message = "not hex bytes (pairs of hex digits): " + shownWord(word);
      return false;
    case TypeKind::ARRAY:
    case TypeKind::STRUCT: {
      CompositeReader reader(definition, word);
      WordFailure inner;
      if (reader.read(type, value, &inner)) return true;
      failure->message = "not a valid " + expected + ": " + inner.message;
      return false;
    }
  }
  failure->message = "an unknown type";
  return false;
}

}  // namespace

// Matches words to the method's arguments by position and stops at the first problem. `*values` is
// replaced only when every word was good, so on BAD_VALUE it keeps what it held. `error` may be
// null; otherwise it receives the argument's name and a message.
status_t parseArgumentWords(const InterfaceDefinition& definition, const MethodDefinition& method,
                            const std::vector<std::string>& words,
                            std::vector<InterfaceValue>* values, ArgumentError* error) {
  auto fail = [&](std::string argument, std::string message) {
    if (error != nullptr) *error = ArgumentError{std::move(argument), std::move(message)};
    return BAD_VALUE;
  };
  std::vector<InterfaceValue> parsed(method.arguments.size());
  for (size_t i = 0; i < method.arguments.size(); ++i) {
    const NamedType& argument = method.arguments[i];
    std::string label = "argument '" + argument.name + "' (" +
                        typeName(definition, argument.type) + ") of " + method.name;
    // Earlier words have been parsed by now, so a malformed first word is reported ahead of a
    // missing second one.
    if (i >= words.size()) return fail(argument.name, "missing " + label);
    WordFailure failure;
    if (!parseWord(definition, argument.type, words[i], &parsed[i], &failure)) {
      return fail(argument.name, label + ": " + failure.message);
    }
  }
  // Reached only when every argument has a good word. The first surplus word is shown, and the
  // argument name is left empty because the word belongs to none.
  if (words.size() > method.arguments.size()) {
    size_t count = method.arguments.size();
    return fail("", "extra argument " + shownWord(words[count]) + ": " + method.name + " takes " +
                        std::to_string(count) + (count == 1 ? " argument" : " arguments"));
  }
  *values = std::move(parsed);
  return OK;
}

}  // namespace ipcpoke
