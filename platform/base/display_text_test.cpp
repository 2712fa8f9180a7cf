#include "ipcpoke/display_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ipcpoke {
namespace {

struct DisplayCase {
  std::u16string units;
  std::string expected;
};

TEST(DisplayTextTest, RendersUnitsAsUtf8) {
  const DisplayCase cases[] = {
      {u"", ""},
      {u"echo", "echo"},
      {u"demo.IEcho", "demo.IEcho"},
      {std::u16string(u"a\0b", 3), "ab"},   // a zero unit gives nothing
      {u" ~", " ~"},                        // U+0020 and U+007E are plain bytes
      {u"\u00a0", "\xc2\xa0"},                // the first code point past the C1 controls
      {u"caf\u00e9", "caf\xc3\xa9"},        // two-byte UTF-8
      {u"\u20ac", "\xe2\x82\xac"},          // three-byte UTF-8
      {u"\U0001F600", "\xf0\x9f\x98\x80"},  // a surrogate pair is one code point
      {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"},  // lone high surrogate
      {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},  // lone low surrogate
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::u16string{char16_t(0xD800), u'x'}, "\xef\xbf\xbdx"},
  };
  for (const DisplayCase& c : cases) {
    String16 text(c.units);
    EXPECT_EQ(std::string(toDisplayText(text).view()), c.expected) << "units: " << c.units.size();
  }
}

// A name or interface name must not end its line, start a forged one, or reach a terminal as a
// control sequence: every C0 control, DEL and every C1 control is written as \xNN.
TEST(DisplayTextTest, RegressionControlCharactersAreEscaped) {
  const DisplayCase cases[] = {
      {u"\x01", "\\x01"},
      {u"\x1f", "\\x1f"},
      {u"x]\n1\tfake: [demo.IEcho", "x]\\x0a1\\x09fake: [demo.IEcho"},
      {u"\r\x1b[2J\x07", "\\x0d\\x1b[2J\\x07"},
      {u"\x7f", "\\x7f"},
      {u"\u0080\u009b\u009f", "\\x80\\x9b\\x9f"},
      {std::u16string(u"a\0\x1b", 3), "a\\x1b"},  // a zero unit still gives nothing
      {u"\\x41", "\\x41"},                    // a backslash is written as it is
  };
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(std::string(toDisplayText(String16(c.units)).view()), c.expected);
  }
}

// The rendering of a unit of 0x80 or above must not depend on what an earlier call rendered.
TEST(DisplayTextTest, RegressionNoStateCarriedBetweenCalls) {
  EXPECT_EQ(std::string(toDisplayText(String16(u"z")).view()), "z");
  EXPECT_EQ(std::string(toDisplayText(String16(u"\u00e9")).view()), "\xc3\xa9");
  EXPECT_EQ(std::string(toDisplayText(String16(std::u16string(1, u'\0'))).view()), "");
  EXPECT_EQ(std::string(toDisplayText(String16(u"\u00e9")).view()), "\xc3\xa9");
}

// JSON escapes what JSON requires (quote, backslash, C0) and DEL and C1 too, and is valid UTF-8
// whatever the units hold; a zero unit is kept as an escape, unlike in text output.
TEST(DisplayTextTest, JsonStringOfUnits) {
  const DisplayCase cases[] = {
      {u"echo", "\"echo\""},
      {u"", "\"\""},
      {u"a\"b\\c", "\"a\\\"b\\\\c\""},
      {u"tab\tnl\n", "\"tab\\tnl\\n\""},
      {u"\x01\x1b\x1f\x7f\x85\x9f", "\"\\u0001\\u001B\\u001F\\u007F\\u0085\\u009F\""},
      {std::u16string(u"a\0b", 3), "\"a\\u0000b\""},
      {u"caf\u00e9\u00a0", "\"caf\xc3\xa9\xc2\xa0\""},
      {u"\U0001F600", "\"\xf0\x9f\x98\x80\""},
      {u"x\xD800y\xDC00", "\"x\xef\xbf\xbdy\xef\xbf\xbd\""},
      {u"z\xDBFF", "\"z\xef\xbf\xbd\""},
  };
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(toJsonString(String16(c.units)), c.expected) << c.expected;
  }
}

// A log line escapes controls, lone surrogates and the backslash, so it reads back to its units.
TEST(DisplayTextTest, LogTextOfUnits) {
  const DisplayCase cases[] = {
      {u"echo", "echo"},
      {u"a\\u000A", "a\\u005Cu000A"},
      {u"\x01\x1b\x7f\x9f\n", "\\u0001\\u001B\\u007F\\u009F\\u000A"},
      {u"caf\u00e9\U0001F600", "caf\xc3\xa9\xf0\x9f\x98\x80"},
      {u"x\xD800y\xDFFF", "x\\uD800y\\uDFFF"},
  };
  for (const DisplayCase& c : cases) EXPECT_EQ(toLogText(c.units), c.expected) << c.expected;
}

}  // namespace
}  // namespace ipcpoke
