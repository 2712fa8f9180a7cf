/*
 * Checks String8 as a UTF-8 builder: conversion from UTF-16, encoding of single code points, and
 * plain appends. The first two tests are tables that compare exact bytes, so U+FFFD shows up as EF
 * BF BD where a surrogate stands alone or a value is out of range. The third mixes append
 * overloads on one string and checks length, content and terminator together.
 */
#include "ipcpoke/string8.h"

#include <gtest/gtest.h>

#include <string>

#include "ipcpoke/string16.h"

namespace ipcpoke {
namespace {

TEST(String8Test, FromUtf16) {
  struct Case {
    const char* what;
    std::u16string units;
    std::string bytes;
  };
  // In "high high low" the first D800 has no low surrogate after it and is replaced alone, while
  // D83D DE00 still joins into U+1F600.
  const Case cases[] = {
      {"empty", u"", ""},
      {"ascii", u"hi", "hi"},
      {"zero unit", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two-byte", u"\u00E9", "\xC3\xA9"},
      {"three-byte", u"\u20AC", "\xE2\x82\xAC"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"largest pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"lone high", std::u16string{0xD800}, "\xEF\xBF\xBD"},
      {"lone low", std::u16string{0xDC00}, "\xEF\xBF\xBD"},
      {"high then ascii", std::u16string{0xDBFF, u'x'}, "\xEF\xBF\xBDx"},
      {"low then high", std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high high low", std::u16string{0xD800, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high at end", std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String8::fromUtf16(String16(c.units)).view(), c.bytes) << c.what;
  }
}

TEST(String8Test, AppendCodePoint) {
  struct Case {
    char32_t codePoint;
    std::string bytes;
  };
  // Rows sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
  // 0x10000.
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    String8 text;
    text.appendCodePoint(c.codePoint);
    EXPECT_EQ(text.view(), c.bytes) << std::hex << uint32_t(c.codePoint);
  }
}

TEST(String8Test, AppendsAndStaysTerminated) {
  String8 text("ab");
  text.append("cd");
  text.append("efgh", 2);
  text.append('\0');
  text.append(String8("x"));
  text.append(static_cast<const char*>(nullptr));
  // 2 + 2 + 2 + 1 + 1: only "ef" is taken from "efgh", the zero byte counts, and null adds
  // nothing.
  EXPECT_EQ(text.size(), 8u);
  EXPECT_EQ(text.view(), std::string_view("abcdef\0x", 8));
  EXPECT_EQ(text.c_str()[text.size()], '\0');
  EXPECT_TRUE(String8(nullptr).isEmpty());
}

}  // namespace
}  // namespace ipcpoke
