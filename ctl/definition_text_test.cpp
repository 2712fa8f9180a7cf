/*
 * Checks both renderings against exact strings, starting from source text that goes through the
 * real parser rather than from models built by hand. A failure can therefore come from the parser
 * as well as from the renderer, and parsed() reports the first kind with the parser's error and
 * the source.
 */
#include "definition_text.h"

#include <gtest/gtest.h>

namespace ipcpoke::ctl {
namespace {

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after a
// failed parse the test goes on with whatever the definition holds.
InterfaceDefinition parsed(const std::string& text) {
  InterfaceDefinition definition;
  DefinitionError error;
  EXPECT_EQ(parseInterfaceDefinition(text, "t.ipi", &definition, &error), OK)
      << error.toString() << "\n"
      << text;
  return definition;
}

// What introspect prints is a definition again, the same one: every part the model holds comes
// back, hex codes in decimal and comments that are not documentation left out.
TEST(DefinitionTextTest, TextParsesBackToTheSameDefinition) {
  // Pair uses Inner before it is declared, a method stands before the structures, and the last
  // code is the largest 32-bit unsigned value.
  const InterfaceDefinition written = parsed(R"(/// First line.
///
/// After a blank one.
interface a.b.IAll;
// Not documentation.
add(a: int32, b: int32) -> (sum: int32) = 0x10;
/// A pair.
struct Pair { /// The key.
  key: string?; values: Inner[][]; raw: bytes; }
none() = 0;
struct Inner { n: int32; }
mixed(p: Pair, n: uint32[], f: double, big: int64, b: bool, x: binder) -> (q: Pair) = 4294967295;
)");
  const std::string text = definitionText(written);
  EXPECT_EQ(text, R"(/// First line.
///
/// After a blank one.
interface a.b.IAll;

/// A pair.
struct Pair {
  /// The key.
  key: string?;
  values: Inner[][];
  raw: bytes;
}

struct Inner {
  n: int32;
}

add(a: int32, b: int32) -> (sum: int32) = 16;

none() = 0;

mixed(p: Pair, n: uint32[], f: double, big: int64, b: bool, x: binder) -> (q: Pair) = 4294967295;
)");
  // The models are compared through their JSON, which also carries the slots' documentation.
  EXPECT_EQ(definitionJson(parsed(text)), definitionJson(written));
}

// Documentation is a service's own text: it may not drive the terminal, in either form.
TEST(DefinitionTextTest, DocumentationCannotForgeLinesOrEscapes) {
  // The carriage return does not end the comment line. The bytes c2 85 are the UTF-8 form of the
  // control character U+0085, and e2 82 ac are the euro sign, which must come through unchanged.
  const InterfaceDefinition written = parsed(
      "/// bell\a esc\x1b[2J cr\r end \"quoted\" \\ \xc2\x85 \xe2\x82\xac\ninterface t.I;\n");
  EXPECT_EQ(definitionText(written),
            "/// bell\\x07 esc\\x1b[2J cr\\x0d end \"quoted\" \\ \\x85 \xe2\x82\xac\n"
            "interface t.I;\n");
  // JSON escapes the quotes and the backslash as well, which the text form leaves alone.
  EXPECT_EQ(definitionJson(written),
            "{\"interface\":\"t.I\",\"doc\":\"bell\\u0007 esc\\u001B[2J cr\\u000D end "
            "\\\"quoted\\\" \\\\ \\u0085 \xe2\x82\xac\",\"structs\":[],\"methods\":[]}\n");
}

TEST(DefinitionTextTest, JsonNamesEveryPart) {
  const InterfaceDefinition written = parsed(
      "interface t.I;\nstruct P { /// Across.\n x: int32; }\n/// Moves.\nmove(p: P) -> (q: P[], "
      "n: string?) = 3;\n");
  EXPECT_EQ(definitionJson(written),
            "{\"interface\":\"t.I\",\"doc\":\"\",\"structs\":[{\"name\":\"P\",\"doc\":\"\","
            "\"fields\":[{\"name\":\"x\",\"type\":\"int32\",\"doc\":\"Across.\"}]}],"
            "\"methods\":[{\"name\":\"move\",\"code\":3,\"doc\":\"Moves.\",\"arguments\":[{"
            "\"name\":\"p\",\"type\":\"P\",\"doc\":\"\"}],\"results\":[{\"name\":\"q\",\"type\":"
            "\"P[]\",\"doc\":\"\"},{\"name\":\"n\",\"type\":\"string?\",\"doc\":\"\"}]}]}\n");
}

}  // namespace
}  // namespace ipcpoke::ctl
