#include "ctl_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ipcpoke::ctl {
namespace {

// The explicit size carries a NUL inside the text through, as the a\0b case needs.
String16 units(std::u16string text) { return String16(text.data(), text.size()); }

TEST(CtlTextTest, DisplayAndJsonOfUnits) {
  struct Case {
    std::u16string in;
    std::string display;
    std::string json;
  };
  const Case cases[] = {
      {u"echo", "echo", "\"echo\""},
      {u"", "", "\"\""},
      {u"a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {u"tab\tnl\n", "tab\\u0009nl\\u000A", "\"tab\\tnl\\n\""},
      {u"\x01\x1f\x7f\x85", "\\u0001\\u001F\\u007F\\u0085", "\"\\u0001\\u001F\\u007F\\u0085\""},
      {u"caf\u00e9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {u"\U0001F600", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Lone surrogates, high and low, and a high one at the end.
      {u"x\xD800y\xDC00", "x\xef\xbf\xbdy\xef\xbf\xbd", "\"x\xef\xbf\xbdy\xef\xbf\xbd\""},
      {u"z\xDBFF", "z\xef\xbf\xbd", "\"z\xef\xbf\xbd\""},
      {std::u16string(u"a\0b", 3), "a\\u0000b", "\"a\\u0000b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayText(units(c.in)), c.display) << c.display;
    EXPECT_EQ(jsonString(units(c.in)), c.json) << c.json;
  }
}

TEST(CtlTextTest, CommandBytesReadAsUtf8) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"ipcpoke-demo", u"ipcpoke-demo"},
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xff" "b", u"a\uFFFDb"},               // not a lead byte
      {"\xc3", u"\uFFFD"},                      // cut short
      {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
  };
  for (const Case& c : cases) {
    std::u16string bytes;
    // Reading each byte as unsigned keeps 0xC3 as 195; a signed char would be sign-extended to the
    // unit 0xFFC3.
    for (unsigned char b : c.bytes) bytes.push_back(b);
    EXPECT_EQ(std::u16string(commandText(units(bytes)).view()), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace ipcpoke::ctl
