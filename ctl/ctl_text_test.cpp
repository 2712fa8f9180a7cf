#include "ctl_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ipcpoke::ctl {
namespace {

// The explicit size carries a NUL inside the text through, as the a\0b case needs.
String16 units(std::u16string text) { return String16(text.data(), text.size()); }

// The display and JSON rules are tested with the platform's display text; here, that ipcpokectl's
// text output escapes as ipcpoke does.
TEST(CtlTextTest, RegressionTextOutputEscapesAsIpcpokeDoes) {
  EXPECT_EQ(displayText(units(u"a\x1b[2J\n")), "a\\x1b[2J\\x0a");
  EXPECT_EQ(displayText(units(std::u16string(u"a\0b", 3))), "ab");
  EXPECT_EQ(jsonString(units(u"a\x1b")), "\"a\\u001B\"");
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
      {"\xc0\xaf", u"\uFFFD"},                 // overlong: one damaged sequence
      {"\xed\xa0\x80", u"\uFFFD"},             // a surrogate
      {"\xe2\x82" "x", u"\uFFFDx"},             // cut short before a character
  };
  for (const Case& c : cases) {
    std::u16string bytes;
    for (unsigned char b : c.bytes) bytes.push_back(b);
    EXPECT_EQ(std::u16string(commandText(units(bytes)).view()), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace ipcpoke::ctl
