// The one String16 reader: what storeString16 writes reads back, every truncation is
// NOT_ENOUGH_DATA and every byte of terminator or padding that is not zero is BAD_VALUE, through
// decodeString16 and through a Parcel alike.
#include "wire/string16_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipcpoke/parcel.h"

namespace ipcpoke {
namespace {

std::vector<uint8_t> encoded(const std::u16string& text) {
  std::vector<uint8_t> bytes(encodedString16Size(text.size()), 0);
  storeString16(bytes.data(), text.data(), text.size());
  return bytes;
}

status_t readThroughParcel(const std::vector<uint8_t>& bytes, size_t size) {
  Parcel parcel;
  if (parcel.setData(bytes.data(), size) != OK) return NO_MEMORY;
  String16 text;
  return parcel.readString16(&text);
}

TEST(String16LayoutTest, RoundTripAndEveryTruncation) {
  for (const std::u16string& text : {std::u16string(), std::u16string(u"a"),
                                     std::u16string(u"hi"), std::u16string(u"\xd800xyz")}) {
    std::vector<uint8_t> bytes = encoded(text);
    bytes.push_back(0x55);  // what follows is not looked at
    String16Span span;
    ASSERT_EQ(decodeString16(bytes.data(), bytes.size(), &span), OK);
    EXPECT_FALSE(span.isNull);
    EXPECT_EQ(span.encodedSize, bytes.size() - 1);
    std::u16string back(span.length, u'\0');
    loadString16Units(span.units, span.length, back.data());
    EXPECT_EQ(back, text);
    for (size_t size = 0; size + 1 < bytes.size(); ++size) {
      EXPECT_EQ(decodeString16(bytes.data(), size, &span), NOT_ENOUGH_DATA) << size;
      EXPECT_EQ(readThroughParcel(bytes, size), NOT_ENOUGH_DATA) << size;
    }
  }
  const std::vector<uint8_t> null = {0xff, 0xff, 0xff, 0xff};
  String16Span span;
  ASSERT_EQ(decodeString16(null.data(), null.size(), &span), OK);
  EXPECT_TRUE(span.isNull);
  EXPECT_EQ(span.encodedSize, 4u);
}

TEST(String16LayoutTest, ParcelAcceptedNonZeroPaddingTheManagerRefused) {
  // "hi": count, two units, then the terminator and padding, four bytes that must all be zero.
  const std::vector<uint8_t> hi = encoded(u"hi");
  for (size_t i = 8; i < hi.size(); ++i) {
    std::vector<uint8_t> bytes = hi;
    bytes[i] = 1;
    String16Span span;
    EXPECT_EQ(decodeString16(bytes.data(), bytes.size(), &span), BAD_VALUE) << i;
    EXPECT_EQ(readThroughParcel(bytes, bytes.size()), BAD_VALUE) << i;
  }
  const std::vector<uint8_t> belowNull = {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  String16Span span;
  EXPECT_EQ(decodeString16(belowNull.data(), belowNull.size(), &span), BAD_VALUE);
  const std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0};
  EXPECT_EQ(decodeString16(huge.data(), huge.size(), &span), NOT_ENOUGH_DATA);
}

}  // namespace
}  // namespace ipcpoke
