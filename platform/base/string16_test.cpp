/*
 * Exercises String16 from its sources: UTF-8 text, raw UTF-16 units and assign. A table pins the
 * decoder's result for valid, truncated, overlong and otherwise damaged sequences, and small tests
 * cover null, empty and ordering. The last test sends code points through String8 and back to show
 * that the two conversions undo each other. Several checks also read the unit just past the end,
 * which must be zero.
 */
#include "ipcpoke/string16.h"

#include <gtest/gtest.h>

#include <string>

#include "ipcpoke/string8.h"

namespace ipcpoke {
namespace {

struct Utf8Case {
  const char* what;
  // A std::string rather than a pointer, so that a row can hold a zero byte.
  std::string bytes;
  std::u16string units;
};

TEST(String16Test, DecodesUtf8) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\xFFb" would
  // be one escape, not a byte and a letter. In "truncated then lead", E2 wants two continuation
  // bytes but meets C3, so E2 alone becomes U+FFFD and C3 A9 still decodes to U+00E9.
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "demo.IEcho", u"demo.IEcho"},
      {"nul inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"last bmp", "\xEF\xBF\xBF", u"\uFFFF"},
      {"non-bmp", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stray continuation", "\x80", u"\uFFFD"},
      {"run of stray continuations", "\xBF\x80\xBF", u"\uFFFD"},
      {"stray after a character",
       "\xC3\xA9\xA9"
       "a",
       u"\u00E9\uFFFDa"},
      {"bad lead 0xFF",
       "a\xFF"
       "b",
       u"a\uFFFDb"},
      {"bad lead and its continuations",
       "\xFF\x80\x80"
       "b",
       u"\uFFFDb"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD"},
      {"two bad leads", "\xFE\xFF", u"\uFFFD\uFFFD"},
      {"truncated two-byte", "\xC3", u"\uFFFD"},
      {"truncated three-byte", "\xE2\x82", u"\uFFFD"},
      {"truncated four-byte", "\xF0\x9F\x98", u"\uFFFD"},
      {"truncated then ascii",
       "\xF0\x9F"
       "a",
       u"\uFFFDa"},
      {"truncated then lead", "\xE2\xC3\xA9", u"\uFFFD\u00E9"},
      {"truncated twice", "\xE2\xE2\x82", u"\uFFFD\uFFFD"},
      {"overlong two-byte", "\xC0\xAF", u"\uFFFD"},
      {"overlong C1",
       "\xC1\xBF"
       "a",
       u"\uFFFDa"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", u"\uFFFD"},
      {"overlong NUL", "\xC0\x80", u"\uFFFD"},
      {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD"},
      {"encoded pair", "\xED\xA0\xBD\xED\xB8\x80", u"\uFFFD\uFFFD"},
      {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"lead 0xF5",
       "\xF5\x80\x80\x80"
       "a",
       u"\uFFFDa"},
      {"invalid then its strays",
       "\xC0\xAF\xAF"
       "a",
       u"\uFFFDa"},
      {"mixed", "x\xC3\xA9\xFEy\xF0\x9F\x98\x80", u"x\u00E9\uFFFDy\U0001F600"},
  };
  for (const Utf8Case& c : cases) {
    String16 text(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(text.view(), c.units) << c.what;
    EXPECT_EQ(text.data()[text.size()], u'\0') << c.what;
  }
}

TEST(String16Test, ZeroTerminatedAndNull) {
  EXPECT_EQ(String16("hi").view(), u"hi");
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).isEmpty());
  EXPECT_TRUE(String16().isEmpty());
  EXPECT_EQ(String16().data()[0], u'\0');
}

TEST(String16Test, RawUnitsKeptExactly) {
  // Lone surrogates and the final zero count as ordinary units here; nothing is decoded or
  // trimmed.
  const char16_t units[] = {0xD800, u'a', 0xDFFF, 0};
  String16 text(units, 4);
  ASSERT_EQ(text.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(text[i], units[i]);
}

TEST(String16Test, AssignReplacesTheUnits) {
  const char16_t units[] = {u'x', 0xD800, u'y'};
  // Starts longer than its replacement, so stale units or an old length would show.
  String16 text("a longer string than the units that replace it");
  text.assign(units, 3);
  EXPECT_EQ(text.view(), std::u16string_view(units, 3));
  EXPECT_EQ(text.data()[3], u'\0');
  text.assign(units, 0);
  EXPECT_TRUE(text.isEmpty());
}

TEST(String16Test, ComparesByUnits) {
  EXPECT_EQ(String16("abc"), String16(u"abc", 3));
  EXPECT_NE(String16("abc"), String16("abd"));
  EXPECT_LT(String16("ab"), String16("abc"));
  // "é" precomposed and decomposed are different names.
  EXPECT_NE(String16("\xC3\xA9"), String16("e\xCC\x81"));
}

TEST(String16Test, RoundTripsEveryScalarValueThroughUtf8) {
  for (char32_t codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
    // Surrogates cannot make the trip: appendCodePoint turns them into U+FFFD.
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) continue;
    String8 utf8;
    utf8.appendCodePoint(codePoint);
    // The length is passed because code point 0 is a zero byte, where the zero-terminated
    // constructor would stop.
    String16 text(utf8.c_str(), utf8.size());
    ASSERT_EQ(String8::fromUtf16(text), utf8) << std::hex << uint32_t(codePoint);
    ASSERT_EQ(text.size(), codePoint >= 0x10000 ? 2u : 1u) << std::hex << uint32_t(codePoint);
  }
}

}  // namespace
}  // namespace ipcpoke
