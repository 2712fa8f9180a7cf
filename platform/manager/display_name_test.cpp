#include "manager/display_name.h"

#include <gtest/gtest.h>

#include <string>

namespace ipcpoke {
namespace {

TEST(DisplayNameTest, EscapesWhatCouldForgeALine) {
  struct Case {
    std::u16string name;
    std::string shown;
  };
  const Case cases[] = {
      {u"plain.name", "plain.name"},
      {u"caf\u00e9 \U0001F600", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {u"two\nlines\r\t", "two\\u000Alines\\u000D\\u0009"},
      {u"\x1b[31mred", "\\u001B[31mred"},
      {u"del\x7f c1\x85\x9f nbsp\u00a0", "del\\u007F c1\\u0085\\u009F nbsp\xc2\xa0"},
      // An escape already in the name cannot pass for one the log made.
      {u"fake\\u000A", "fake\\u005Cu000A"},
      {std::u16string(u"lone") + char16_t(0xD800) + u"x" + char16_t(0xDC00), "lone\\uD800x\\uDC00"},
      {std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800), "\\uDC00\\uD800"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayName(c.name), c.shown);
}

TEST(DisplayNameTest, CutsALongNameAndSaysHowLongItWas) {
  EXPECT_EQ(displayName(std::u16string(MAX_LOGGED_NAME_UNITS, u'n')),
            std::string(MAX_LOGGED_NAME_UNITS, 'n'));
  EXPECT_EQ(displayName(std::u16string(1024, u'\n')), [] {
    std::string s;
    for (size_t i = 0; i < MAX_LOGGED_NAME_UNITS; ++i) s += "\\u000A";
    return s + "... (1024 units)";
  }());
  // A pair that straddles the cut is shown whole rather than split into two escapes.
  std::u16string straddling(MAX_LOGGED_NAME_UNITS - 1, u'a');
  straddling += u"\U0001F600tail";
  EXPECT_EQ(displayName(straddling),
            std::string(MAX_LOGGED_NAME_UNITS - 1, 'a') + "\xf0\x9f\x98\x80... (69 units)");
}

}  // namespace
}  // namespace ipcpoke
