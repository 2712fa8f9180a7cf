/*
 * Checks the String16 codec from both sides: exact bytes for known strings, round trips through
 * appendString16 and decodeNamePayload, and refusal of payloads that are cut, extended or
 * malformed. The encode helper supplies well-formed bytes, which the tests compare, decode or
 * damage.
 */
#include "manager/payload_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipcpoke {
namespace {

std::vector<uint8_t> encode(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  appendString16(&bytes, text);
  return bytes;
}

TEST(PayloadCodecTest, EncodesTheDocumentedLayout) {
  EXPECT_EQ(encode(u"hi"), (std::vector<uint8_t>{2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(u""), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(u"\u1234"), (std::vector<uint8_t>{1, 0, 0, 0, 0x34, 0x12, 0, 0}));
}

TEST(PayloadCodecTest, RoundTripsEveryLength) {
  for (size_t units = 0; units <= 40; ++units) {
    std::u16string text;
    // The units start just below the surrogate range and step through it: 0xD7FF, then 0xDBD0,
    // then 0xDFA1. From i = 11 the sum passes 0xFFFF and wraps, 66042 becoming 506, so low values
    // occur too.
    for (size_t i = 0; i < units; ++i) text.push_back(char16_t(0xD7FF + i * 977));
    std::vector<uint8_t> bytes = encode(text);
    ASSERT_EQ(bytes.size(), encodedString16Size(units));
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::u16string decoded;
    // Starts true so that the check below proves the decoder clears it for an ordinary string.
    bool isNull = true;
    ASSERT_EQ(decodeNamePayload(bytes.data(), bytes.size(), &decoded, &isNull), OK) << units;
    EXPECT_FALSE(isNull);
    EXPECT_EQ(decoded, text);
  }
}

TEST(PayloadCodecTest, RejectsEveryTruncationAndAnyTrailingByte) {
  for (std::u16string_view text : {u"", u"a", u"ab", u"abc", u"service.name"}) {
    std::vector<uint8_t> bytes = encode(text);
    std::u16string decoded;
    bool isNull = false;
    for (size_t length = 0; length < bytes.size(); ++length) {
      EXPECT_EQ(decodeNamePayload(bytes.data(), length, &decoded, &isNull), BAD_VALUE)
          << text.size() << " units cut to " << length;
    }
    // Four extra zero bytes keep the size a multiple of four and look like padding, so only the
    // exact comparison with the encoded size refuses them.
    for (size_t extra : {1, 2, 4}) {
      std::vector<uint8_t> longer = bytes;
      longer.resize(bytes.size() + extra, 0);
      EXPECT_EQ(decodeNamePayload(longer.data(), longer.size(), &decoded, &isNull), BAD_VALUE);
    }
  }
}

TEST(PayloadCodecTest, RejectsMalformedStrings) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each entry stops at a definite check. For example, 0x7FFFFFFF units exceed the (8 - 4) / 2 = 2
  // that fit, and with length 1 the terminator belongs at bytes 6 and 7, where 'b' stands.
  const Case cases[] = {
      {"length -2", {0xFE, 0xFF, 0xFF, 0xFF}},
      {"most negative length", {0, 0, 0, 0x80, 0, 0, 0, 0}},
      {"length past the end", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0, 0, 0}},
      {"missing terminator", {1, 0, 0, 0, 'a', 0, 'b', 0}},
      {"non-zero padding", {1, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0, 0}},
      {"padding byte set", {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 1, 0}},
      {"null with a tail", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::u16string decoded;
    bool isNull = false;
    EXPECT_EQ(decodeNamePayload(c.bytes.data(), c.bytes.size(), &decoded, &isNull), BAD_VALUE)
        << c.what;
  }
}

TEST(PayloadCodecTest, ReadsTheNullString) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Old content shows that a null string empties the output instead of leaving it as it was.
  std::u16string decoded = u"stale";
  bool isNull = false;
  ASSERT_EQ(decodeNamePayload(bytes, sizeof(bytes), &decoded, &isNull), OK);
  EXPECT_TRUE(isNull);
  EXPECT_TRUE(decoded.empty());
}

TEST(PayloadCodecTest, StoresInt32InPlace) {
  std::vector<uint8_t> bytes;
  appendInt32(&bytes, 0);
  appendInt32(&bytes, -1);
  storeInt32(&bytes, 0, 0x01020304);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace ipcpoke
