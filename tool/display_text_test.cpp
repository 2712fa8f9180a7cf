#include "display_text.h"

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
      {u"\x01\x7f", "\x01\x7f"},            // the whole 0x01..0x7F range is byte for byte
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

// The rendering of a unit of 0x80 or above must not depend on what an earlier call rendered.
TEST(DisplayTextTest, RegressionNoStateCarriedBetweenCalls) {
  EXPECT_EQ(std::string(toDisplayText(String16(u"z")).view()), "z");
  EXPECT_EQ(std::string(toDisplayText(String16(u"\u00e9")).view()), "\xc3\xa9");
  EXPECT_EQ(std::string(toDisplayText(String16(std::u16string(1, u'\0'))).view()), "");
  EXPECT_EQ(std::string(toDisplayText(String16(u"\u00e9")).view()), "\xc3\xa9");
}

}  // namespace
}  // namespace ipcpoke
