#include <gtest/gtest.h>

#include <string>

#include "ipcpoke/interface_definition.h"

namespace ipcpoke {
namespace {

constexpr const char* SAMPLE = R"(// Not documentation.
/// Sums and such.
/// Second line.
interface demo.ICalc;

/// A point.
struct Point {
  /// Across.
  x: int32;
  y: int32[][];
}

/// Adds.
add(a: int32, b: int32) -> (sum: int32) = 1;
ping() = 0x2;
/// Moves.
move(p: Point, names: string?[], raw: bytes, none: binder) -> (q: Point, far: bool) = 4294967295;
)";

TEST(DefinitionParserTest, ReadsTheModel) {
  InterfaceDefinition definition;
  DefinitionError error;
  ASSERT_EQ(parseInterfaceDefinition(SAMPLE, "calc.ipi", &definition, &error), OK)
      << error.toString();
  EXPECT_EQ(definition.name, "demo.ICalc");
  EXPECT_EQ(definition.doc, "Sums and such.\nSecond line.");
  ASSERT_EQ(definition.structs.size(), 1u);
  EXPECT_EQ(definition.structs[0].doc, "A point.");
  EXPECT_EQ(definition.structs[0].fields[0].doc, "Across.");
  EXPECT_EQ(typeName(definition, definition.structs[0].fields[1].type), "int32[][]");
  ASSERT_EQ(definition.methods.size(), 3u);
  const MethodDefinition& move = definition.methods[2];
  EXPECT_EQ(move.code, 4294967295u);
  EXPECT_EQ(move.doc, "Moves.");
  EXPECT_EQ(definition.methods[1].doc, "");
  EXPECT_TRUE(definition.methods[1].results.empty());
  std::string types;
  for (const NamedType& slot : move.arguments) types += slot.name + ":" + typeName(definition, slot.type) + " ";
  EXPECT_EQ(types, "p:Point names:string?[] raw:bytes none:binder ");
  EXPECT_EQ(move.results[1].position.line, 17);
  EXPECT_EQ(move.results[1].position.column, 74);
  EXPECT_EQ(definition.findMethod("add"), &definition.methods[0]);
  EXPECT_EQ(definition.findMethod("2"), &definition.methods[1]);
  EXPECT_EQ(definition.findMethod("0x2"), &definition.methods[1]);
  EXPECT_EQ(definition.findMethod("0xffffffff"), &move);
  EXPECT_EQ(definition.findMethod("3"), nullptr);
  EXPECT_EQ(definition.findMethod("Add"), nullptr);
  EXPECT_EQ(definition.findMethod("1x"), nullptr);
}

// Each error of the language, with the position the message points at.
TEST(DefinitionParserTest, ErrorsNameTheirPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "f.ipi:1:1: expected 'interface' first, found the end of the text"},
      {"add() = 1;", "f.ipi:1:1: expected 'interface' first, found 'add'"},
      {"interface a.b\nadd() = 1;", "f.ipi:2:1: expected ';' after the interface name, found 'add'"},
      {"interface a.class;", "f.ipi:1:13: bad name 'class': it is reserved"},
      {"interface std.IFoo;", "f.ipi:1:11: bad name 'std': it is reserved"},
      {"interface I;\nadd(a: int33) = 1;", "f.ipi:2:8: unknown type 'int33'"},
      {"interface I;\nadd(a: Later) = 1;\nstruct Later { x: int32; }", ""},
      {"interface I;\nadd() = 1;\nsub() = 1;",
       "f.ipi:3:9: duplicate code 1: method 'sub' has the code of line 2"},
      {"interface I;\nadd() = 1;\nadd() = 2;", "f.ipi:3:1: duplicate name 'add'"},
      {"interface I;\naddOne() = 1;\nAddOne() = 2;",
       "f.ipi:3:1: duplicate name 'AddOne': its code constant ADD_ONE is another method's"},
      {"interface I;\nstruct P { x: int32; }\nP() = 2;", "f.ipi:3:1: duplicate name 'P'"},
      {"interface I;\nstruct P { x: int32; }\nstruct P { y: int32; }",
       "f.ipi:3:8: duplicate structure 'P'"},
      {"interface I;\nstruct IProxy { x: int32; }",
       "f.ipi:2:8: duplicate name 'IProxy': the interface's classes take it"},
      {"interface I;\nstruct P { x: int32; }\nadd(P: P) = 1;",
       "f.ipi:3:5: bad name 'P': a type of the generated code has it"},
      {"interface a.ICalc;\nICalcStub() = 1;",
       "f.ipi:2:1: bad name 'ICalcStub': a type of the generated code has it"},
      {"interface a.ICalc;\nstruct P { ICalc: int32; }",
       "f.ipi:2:12: bad name 'ICalc': a type of the generated code has it"},
      {"interface I;\nadd(a: int32, a: int32) = 1;", "f.ipi:2:15: duplicate argument 'a' in 'add'"},
      {"interface I;\nadd(r: int32) -> (r: bool) = 1;",
       "f.ipi:2:19: duplicate result 'r' in 'add': an argument has that name"},
      {"interface I;\nadd() -> (r: int32, r: bool) = 1;",
       "f.ipi:2:21: duplicate result 'r' in 'add'"},
      {"interface I;\nstruct P { x: int32; x: bool; }",
       "f.ipi:2:22: duplicate field 'x' in structure 'P'"},
      {"interface I;\nadd() = 0x5F444546;",
       "f.ipi:2:9: reserved code 0x5F444546: the codes 0x5F000000 to 0x5FFFFFFF belong to the "
       "platform"},
      {"interface I;\nadd() = 1600000000;",
       "f.ipi:2:9: reserved code 1600000000: the codes 0x5F000000 to 0x5FFFFFFF belong to the "
       "platform"},
      {"interface I;\nadd() = 4294967296;",
       "f.ipi:2:9: code 4294967296 is out of range (0 to 4294967295)"},
      {"interface I;\nadd() = 012;", "f.ipi:2:9: bad code '012'"},
      {"interface I;\nadd() = 1x;", "f.ipi:2:9: bad code '1x'"},
      {"interface I;\nadd_one() = 1;",
       "f.ipi:2:1: bad name 'add_one': a name is a letter followed by letters and digits"},
      {"interface I;\nadd(new: int32) = 1;", "f.ipi:2:5: bad name 'new': it is reserved"},
      {"interface I;\nonTransact() = 1;", "f.ipi:2:1: bad name 'onTransact': it is reserved"},
      {"interface I;\nstruct int32 { x: int32; }", "f.ipi:2:8: bad name 'int32': it is reserved"},
      {"interface I;\nadd(a: int32?) = 1;", "f.ipi:2:13: only string may be nullable, not int32"},
      {"interface I;\nstruct E { }", "f.ipi:2:8: structure 'E' has no fields"},
      {"interface I;\nstruct A { b: B[]; }\nstruct B { a: A; }",
       "f.ipi:2:12: structure 'A' contains itself"},
      {"interface I;\nadd(a: int32[][][][][][][][][][][][][][][][][]) = 1;",
       "f.ipi:2:5: the type of 'a' nests deeper than 16 levels"},
      {"interface I;\nadd(a: int32) -> r: int32 = 1;",
       "f.ipi:2:18: expected '(' before the results, found 'r'"},
      {"interface I;\nadd(a int32) = 1;", "f.ipi:2:7: expected ':' after the name, found 'int32'"},
      {"interface I;\nadd() = 1", "f.ipi:2:10: expected ';' after the method, found the end of the text"},
      {"interface I;\n  add() = 1; $", "f.ipi:2:14: unexpected character '$'"},
      {"interface I;\nadd() = 1; \x01", "f.ipi:2:12: unexpected character '\\x01'"},
      {"interface I;\n/// caf\xc3\n", "f.ipi:2:8: not UTF-8 text"},
      {"interface I;\n{", "f.ipi:2:1: expected a structure or a method, found '{'"},
  };
  for (const Case& c : cases) {
    InterfaceDefinition definition;
    definition.name = "untouched";
    DefinitionError error;
    status_t status = parseInterfaceDefinition(c.text, "f.ipi", &definition, &error);
    if (*c.error == '\0') {
      EXPECT_EQ(status, OK) << c.text << "\n" << error.toString();
      continue;
    }
    EXPECT_EQ(status, BAD_VALUE) << c.text;
    EXPECT_EQ(error.toString(), c.error) << c.text;
    EXPECT_EQ(definition.name, "untouched") << c.text;
  }
}

TEST(DefinitionParserTest, RefusesTextOverTheLimit) {
  std::string text = "interface I;\n" + std::string(MAX_DEFINITION_BYTES, ' ');
  InterfaceDefinition definition;
  DefinitionError error;
  EXPECT_EQ(parseInterfaceDefinition(text, "big.ipi", &definition, &error), BAD_VALUE);
  EXPECT_EQ(error.toString(), "big.ipi:1:1: the definition is longer than 262144 bytes");
  text.resize(MAX_DEFINITION_BYTES);
  EXPECT_EQ(parseInterfaceDefinition(text, "big.ipi", &definition, &error), OK);
}

// Any service may answer the definition query, and a monitor of calls reads what it answers. The
// nesting checks once worked a structure out afresh wherever it was reached, so a chain of
// structures of eight fields each, at the depth the language allows, took days to read (and
// whether each structure contains itself took time quadratic in their number).
TEST(DefinitionParserTest, RegressionWideChainsOfStructuresAreReadInLinearTime) {
  struct Case {
    size_t levels;
    size_t fields;
    status_t status;
  };
  for (Case c : {Case{MAX_TYPE_DEPTH, 8, OK}, Case{MAX_TYPE_DEPTH + 1, 8, BAD_VALUE},
                 Case{4000, 1, BAD_VALUE}}) {
    std::string text = "interface I;\n";
    for (size_t level = 0; level < c.levels; ++level) {
      text += "struct S" + std::to_string(level) + " {";
      for (size_t field = 0; field < c.fields; ++field) {
        text += " f" + std::to_string(field) + ": " +
                (level + 1 < c.levels ? "S" + std::to_string(level + 1) : std::string("int32")) +
                ";";
      }
      text += " }\n";
    }
    text += "get() -> (s: S0) = 1;\n";
    InterfaceDefinition definition;
    DefinitionError error;
    EXPECT_EQ(parseInterfaceDefinition(text, "wide.ipi", &definition, &error), c.status)
        << c.levels << " levels: " << error.toString();
  }
}

}  // namespace
}  // namespace ipcpoke
