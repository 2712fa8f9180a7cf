#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface/interface_test_definition.h"
#include "ipcpoke/interface_values.h"

namespace ipcpoke {
namespace {

// Parses `words` for `method`, writes them, reads them back as that method's reply (whose results
// have the arguments' types) and renders them: what a call through the echo would print.
std::string roundTrip(const InterfaceDefinition& definition, const char* method,
                      const std::vector<std::string>& words, std::string* json) {
  const MethodDefinition* found = definition.findMethod(method);
  EXPECT_NE(found, nullptr) << method;
  std::vector<InterfaceValue> values;
  ArgumentError error;
  if (parseArgumentWords(definition, *found, words, &values, &error) != OK) return "error: " + error.message;
  Parcel parcel;
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(writeValue(definition, found->arguments[i].type, values[i], &parcel), OK) << method;
  }
  std::vector<InterfaceValue> results;
  EXPECT_EQ(readReply(definition, *found, parcel, &results), OK) << method;
  *json = formatResultsJson(definition, *found, results);
  return formatResultsText(definition, *found, results);
}

TEST(ArgumentWordsTest, WordsRoundTripThroughTheParcel) {
  struct Case {
    const char* method;
    std::vector<std::string> words;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"i32", {"-2147483648"}, "r: -2147483648\n", "{\"r\":-2147483648}\n"},
      {"i32", {"0x7fffffff"}, "r: 2147483647\n", nullptr},
      {"i32", {"-0x10"}, "r: -16\n", nullptr},
      {"u32", {"4294967295"}, "r: 4294967295\n", nullptr},
      {"i64", {"-9223372036854775808"}, "r: -9223372036854775808\n", nullptr},
      {"i64", {"9223372036854775807"}, "r: 9223372036854775807\n", nullptr},
      {"flag", {"true"}, "r: true\n", "{\"r\":true}\n"},
      {"real", {"0.1"}, "r: 0.1\n", "{\"r\":0.1}\n"},
      {"real", {"-0"}, "r: -0\n", nullptr},
      {"real", {"1e308"}, "r: 1e+308\n", nullptr},
      {"real", {"4.9e-324"}, "r: 5e-324\n", nullptr},
      {"real", {"NaN"}, "r: NaN\n", "{\"r\":\"NaN\"}\n"},
      {"real", {"-Infinity"}, "r: -Infinity\n", "{\"r\":\"-Infinity\"}\n"},
      {"text", {""}, "r: \"\"\n", nullptr},
      {"text", {"null"}, "r: \"null\"\n", nullptr},
      {"text", {"a\"b\\c\n\x7f\xc2\x85\xe2\x82\xac\xf0\x9f\x98\x80"},
       "r: \"a\\\"b\\\\c\\u000a\\u007f\\u0085\xe2\x82\xac\xf0\x9f\x98\x80\"\n", nullptr},
      {"maybe", {"null"}, "r: null\n", "{\"r\":null}\n"},
      {"maybe", {"\\null"}, "r: \"null\"\n", nullptr},
      {"maybe", {"\\\\null"}, "r: \"\\\\\\\\null\"\n", nullptr},
      {"none", {"null"}, "r: null\n", nullptr},
      {"raw", {""}, "r: \n", "{\"r\":\"\"}\n"},
      {"raw", {"00fFa0"}, "r: 00ffa0\n", "{\"r\":\"00ffa0\"}\n"},
      {"list", {"[]"}, "r: []\n", "{\"r\":[]}\n"},
      {"list", {" [ 1 ,-2, 0x3 ] "}, "r: [1,-2,3]\n", nullptr},
      {"outer",
       {R"({id: -1, inner: {flag: false, tags: []}, "list": [{"tags": [null, "\ud800x", "\u00e9"], flag: true}]})"},
       "r: {\"id\":-1,\"inner\":{\"flag\":false,\"tags\":[]},\"list\":[{\"flag\":true,\"tags\":[null,"
       "\"\\ud800x\",\"\xc3\xa9\"]}]}\n",
       nullptr},
      {"texts", {R"([[], ["a", "\"\\\/\b\f\n\r\t"]])"},
       "r: [[],[\"a\",\"\\\"\\\\/\\u0008\\u000c\\u000a\\u000d\\u0009\"]]\n", nullptr},
      {"pair", {"2", "x y"}, "sum: 2\nname: \"x y\"\n", "{\"sum\":2,\"name\":\"x y\"}\n"},
      {"nothing", {}, "", "{}\n"},
  };
  InterfaceDefinition definition = testDefinition();
  for (const Case& c : cases) {
    std::string json;
    EXPECT_EQ(roundTrip(definition, c.method, c.words, &json), c.text) << c.method << " " << c.words[0];
    if (c.json != nullptr) {
      EXPECT_EQ(json, c.json) << c.method;
    }
  }
}

// What the text of every value reads back as: a rendering typed back as a word of a composite.
TEST(ArgumentWordsTest, TextOfACompositeReadsBack) {
  InterfaceDefinition definition = testDefinition();
  const char* word =
      R"({"id":5,"inner":{"flag":true,"tags":["\u0001\ud800",null]},"list":[]})";
  std::string json;
  std::string text = roundTrip(definition, "outer", {word}, &json);
  EXPECT_EQ(text, std::string("r: ") + word + "\n");
  EXPECT_EQ(json, std::string("{\"r\":") + word + "}\n");
}

TEST(ArgumentWordsTest, ErrorsNameTheArgument) {
  struct Case {
    const char* method;
    std::vector<std::string> words;
    const char* argument;
    const char* message;
  };
  const Case cases[] = {
      {"i32", {"x"}, "v", "argument 'v' (int32) of i32: not an int32: \"x\""},
      {"i32", {"2147483648"}, "v", "argument 'v' (int32) of i32: out of range for int32: \"2147483648\""},
      {"i32", {"-2147483649"}, "v", "argument 'v' (int32) of i32: out of range for int32: \"-2147483649\""},
      {"i32", {"1.0"}, "v", "argument 'v' (int32) of i32: not an int32: \"1.0\""},
      {"i32", {"+1"}, "v", "argument 'v' (int32) of i32: not an int32: \"+1\""},
      {"i32", {" 1"}, "v", "argument 'v' (int32) of i32: not an int32: \" 1\""},
      {"i32", {""}, "v", "argument 'v' (int32) of i32: not an int32: \"\""},
      {"i32", {"0x"}, "v", "argument 'v' (int32) of i32: not an int32: \"0x\""},
      {"u32", {"-1"}, "v", "argument 'v' (uint32) of u32: out of range for uint32: \"-1\""},
      {"u32", {"4294967296"}, "v", "argument 'v' (uint32) of u32: out of range for uint32: \"4294967296\""},
      {"i64", {"9223372036854775808"}, "v",
       "argument 'v' (int64) of i64: out of range for int64: \"9223372036854775808\""},
      {"i64", {"99999999999999999999999"}, "v",
       "argument 'v' (int64) of i64: out of range for int64: \"99999999999999999999999\""},
      {"flag", {"1"}, "v", "argument 'v' (bool) of flag: not a bool (true or false): \"1\""},
      {"real", {"1e999"}, "v", "argument 'v' (double) of real: out of range for double: \"1e999\""},
      {"real", {"inf"}, "v", "argument 'v' (double) of real: not a double: \"inf\""},
      {"real", {"0x1p3"}, "v", "argument 'v' (double) of real: not a double: \"0x1p3\""},
      {"text", {"\xff"}, "v", "argument 'v' (string) of text: not UTF-8 text"},
      {"none", {"0"}, "v", "argument 'v' (binder) of none: a binder can only be null: \"0\""},
      {"raw", {"abc"}, "v", "argument 'v' (bytes) of raw: not hex bytes (pairs of hex digits): \"abc\""},
      {"raw", {"zz"}, "v", "argument 'v' (bytes) of raw: not hex bytes (pairs of hex digits): \"zz\""},
      {"list", {"[1,]"}, "v", "argument 'v' (int32[]) of list: not a valid int32[]: expected an int32 in range at byte 4"},
      {"list", {"[1"}, "v", "argument 'v' (int32[]) of list: not a valid int32[]: expected ',' or ']' at byte 3"},
      {"list", {"[1] x"}, "v", "argument 'v' (int32[]) of list: not a valid int32[]: unexpected text after the value at byte 5"},
      {"list", {"[4294967296]"}, "v", "argument 'v' (int32[]) of list: not a valid int32[]: expected an int32 in range at byte 12"},
      {"outer", {"{id: 1}"}, "v", "argument 'v' (Outer) of outer: not a valid Outer: field 'inner' missing at byte 8"},
      {"outer", {"{id: 1, id: 2}"}, "v", "argument 'v' (Outer) of outer: not a valid Outer: field 'id' given twice at byte 11"},
      {"outer", {"{ident: 1}"}, "v", "argument 'v' (Outer) of outer: not a valid Outer: no field 'ident' in Outer at byte 7"},
      {"outer", {R"({id: 1, inner: {flag: true, tags: ["a)"}, "v",
       "argument 'v' (Outer) of outer: not a valid Outer: an unterminated string at byte 38"},
      {"texts", {R"([[null]])"}, "v", "argument 'v' (string[][]) of texts: not a valid string[][]: expected a quoted string at byte 7"},
      {"texts", {R"([["\x"]])"}, "v", "argument 'v' (string[][]) of texts: not a valid string[][]: a bad escape at byte 6"},
      {"pair", {"1"}, "b", "missing argument 'b' (string) of pair"},
      {"pair", {}, "a", "missing argument 'a' (int32) of pair"},
      {"pair", {"1", "x", "extra"}, "", "extra argument \"extra\": pair takes 2 arguments"},
      {"nothing", {"1"}, "", "extra argument \"1\": nothing takes 0 arguments"},
  };
  InterfaceDefinition definition = testDefinition();
  for (const Case& c : cases) {
    const MethodDefinition* method = definition.findMethod(c.method);
    ASSERT_NE(method, nullptr);
    std::vector<InterfaceValue> values(1);
    ArgumentError error;
    EXPECT_EQ(parseArgumentWords(definition, *method, c.words, &values, &error), BAD_VALUE)
        << c.message;
    EXPECT_EQ(error.argument, c.argument) << c.message;
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(values.size(), 1u) << "the values were touched: " << c.message;
  }
}

}  // namespace
}  // namespace ipcpoke
