#include "ipcpoke/parcel.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <limits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipcpoke/ibinder.h"

namespace ipcpoke {
namespace {

// Stands for a read that succeeded with the wrong value.
constexpr status_t UNKNOWN_ERROR_FOR_TEST = -1000;

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

Parcel parcelOf(const std::vector<uint8_t>& bytes) {
  Parcel parcel;
  EXPECT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
  return parcel;
}

TEST(ParcelTest, Int32RoundTrip) {
  const int32_t values[] = {0, 1, -1, 2, 0x12345678, INT32_MAX, INT32_MIN, -0x7F00};
  Parcel parcel;
  for (int32_t value : values) ASSERT_EQ(parcel.writeInt32(value), OK);
  ASSERT_EQ(parcel.writeUint32(UINT32_MAX), OK);
  // Four bytes for each of the eight signed values and the one unsigned value, 36 in all, with
  // nothing between them.
  EXPECT_EQ(parcel.dataSize(), 4 * (std::size(values) + 1));
  for (int32_t value : values) {
    int32_t got = 0;
    ASSERT_EQ(parcel.readInt32(&got), OK);
    EXPECT_EQ(got, value);
  }
  uint32_t last = 0;
  ASSERT_EQ(parcel.readUint32(&last), OK);
  EXPECT_EQ(last, UINT32_MAX);
  // The form that returns the value answers 0 at the end of the data, which looks the same as a
  // stored 0; only the form with a status can tell them apart.
  EXPECT_EQ(parcel.readInt32(), 0);
  EXPECT_EQ(parcel.dataAvail(), 0u);
}

TEST(ParcelTest, String16RoundTripCoversPadding) {
  Parcel parcel;
  for (size_t length = 0; length <= 9; ++length) {
    std::u16string units;
    for (size_t i = 0; i < length; ++i) units.push_back(static_cast<char16_t>(u'a' + i));
    // Lengths that are not multiples of 3 get a lone surrogate appended, which is not valid UTF-16
    // but must survive unchanged in count.
    units += std::u16string(length % 3 == 0 ? 0 : 1, char16_t{0xD800});  // raw units kept
    size_t before = parcel.dataSize();
    ASSERT_EQ(parcel.writeString16(String16(units)), OK);
    // The length word, then the units and a terminator at two bytes each, rounded up to 4. For two
    // units that is 4 + (3 * 2 + 3) / 4 * 4 = 12.
    EXPECT_EQ(parcel.dataSize() - before, 4 + ((units.size() + 1) * 2 + 3) / 4 * 4);
    // A null string follows each text, so a reader that skips the wrong amount of padding lands on
    // the wrong word at the next read.
    ASSERT_EQ(parcel.writeNullString16(), OK);
  }
  for (size_t length = 0; length <= 9; ++length) {
    // Both outputs start with the wrong contents, so the read has to set them: the text must lose
    // "stale" and isNull must become false.
    String16 text("stale");
    bool isNull = true;
    ASSERT_EQ(parcel.readString16(&text, &isNull), OK);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(text.size(), length + (length % 3 == 0 ? 0 : 1));
    ASSERT_EQ(parcel.readString16(&text, &isNull), OK);
    EXPECT_TRUE(isNull);
    EXPECT_TRUE(text.isEmpty());
  }
  EXPECT_EQ(parcel.dataAvail(), 0u);
}

// The least that makes a non-null binder; the tests only offer it to writeStrongBinder(), which
// refuses it.
class LiveBinder : public IBinder {
 public:
  status_t sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

TEST(ParcelTest, ExactLayouts) {
  struct Case {
    const char* what;
    void (*write)(Parcel*);
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"int32 1", [](Parcel* p) { p->writeInt32(1); }, {1, 0, 0, 0}},
      {"int32 -2", [](Parcel* p) { p->writeInt32(-2); }, {0xfe, 0xff, 0xff, 0xff}},
      {"uint32", [](Parcel* p) { p->writeUint32(0x01020304); }, {4, 3, 2, 1}},
      {"hi",
       [](Parcel* p) { p->writeString16(String16("hi")); },
       {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}},
      {"empty string", [](Parcel* p) { p->writeString16(String16()); }, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one unit",
       [](Parcel* p) { p->writeString16(u"\u20AC", 1); },
       {1, 0, 0, 0, 0xac, 0x20, 0, 0}},
      {"null string", [](Parcel* p) { p->writeNullString16(); }, {0xff, 0xff, 0xff, 0xff}},
      {"null units", [](Parcel* p) { p->writeString16(nullptr, 3); }, {0xff, 0xff, 0xff, 0xff}},
      {"token",
       [](Parcel* p) { p->writeInterfaceToken(String16("a")); },
       {1, 0, 0, 0, 'a', 0, 0, 0}},
      {"null binder", [](Parcel* p) { p->writeStrongBinder(nullptr); }, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"live binder refused",
       [](Parcel* p) { EXPECT_EQ(p->writeStrongBinder(sp<IBinder>(new LiveBinder)), BAD_VALUE); },
       {}},
      {"bytes padded",
       [](Parcel* p) { p->writeBytes("abcde", 5); },
       {'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
      {"bytes aligned", [](Parcel* p) { p->writeBytes("wxyz", 4); }, {'w', 'x', 'y', 'z'}},
      {"no bytes", [](Parcel* p) { p->writeBytes(nullptr, 0); }, {}},
      {"int64 low word first",
       [](Parcel* p) { p->writeInt64(0x0102030405060708); },
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"int64 min", [](Parcel* p) { p->writeInt64(INT64_MIN); }, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"bool true", [](Parcel* p) { p->writeBool(true); }, {1, 0, 0, 0}},
      {"bool false", [](Parcel* p) { p->writeBool(false); }, {0, 0, 0, 0}},
      {"double 1.0", [](Parcel* p) { p->writeDouble(1.0); }, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"double -0.0", [](Parcel* p) { p->writeDouble(-0.0); }, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"byte array padded",
       [](Parcel* p) { p->writeByteArray(reinterpret_cast<const uint8_t*>("abcde"), 5); },
       {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
      {"empty byte array", [](Parcel* p) { p->writeByteArray(nullptr, 0); }, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Parcel parcel;
    c.write(&parcel);
    EXPECT_EQ(bytesOf(parcel), c.bytes) << c.what;
    EXPECT_EQ(parcel.errorCheck(), OK) << c.what;
  }
}

// Reads an int32, a string, a null string and an int32, stopping at the first failure, which
// must leave the position where it was. Answers how many values were read.
int readSequence(const Parcel& parcel) {
  String16 text;
  bool isNull = false;
  int32_t value = 0;
  // Each step checks the value as well as the status. If a read succeeds with a wrong value, the
  // position has moved, so the check in the loop below reports it too.
  auto readFirst = [&] { return parcel.readInt32(&value) == OK && value == -5; };
  auto readText = [&] { return parcel.readString16(&text) == OK && text == String16("hello"); };
  auto readNull = [&] { return parcel.readString16(&text, &isNull) == OK && isNull; };
  auto readLast = [&] { return parcel.readInt32(&value) == OK && value == 9; };
  const std::function<bool()> steps[] = {readFirst, readText, readNull, readLast};
  int done = 0;
  for (const auto& step : steps) {
    size_t before = parcel.dataPosition();
    if (!step()) {
      EXPECT_EQ(parcel.dataPosition(), before);
      break;
    }
    ++done;
  }
  return done;
}

TEST(ParcelTest, EveryTruncationFailsCleanly) {
  Parcel full;
  full.writeInt32(-5);
  full.writeString16(String16("hello"));
  full.writeNullString16();
  full.writeInt32(9);
  std::vector<uint8_t> bytes = bytesOf(full);
  // Where each value ends: 4, 4+4+12, +4, +4.
  const size_t ends[] = {4, 20, 24, 28};
  ASSERT_EQ(bytes.size(), 28u);
  // The full length is included, so the last pass must read all four values. At length 23 the null
  // string has only three of its four bytes, and the count stays at 2.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    // An exact-size copy, so any read past the end is a read past the allocation.
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + length);
    Parcel parcel = parcelOf(prefix);
    int expected = 0;
    while (expected < 4 && ends[expected] <= length) ++expected;
    EXPECT_EQ(readSequence(parcel), expected) << "length " << length;
  }
}

// The typed reads beyond int32 and String16: what each answers for exact, short and malformed
// input, and that a failed read leaves the position where it was.
TEST(ParcelTest, TypedReads) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    status_t (*read)(const Parcel&);
    status_t status;
  };
  auto int64Read = [](const Parcel& p) {
    int64_t v = 0;
    status_t s = p.readInt64(&v);
    return s == OK && v != -2 ? UNKNOWN_ERROR_FOR_TEST : s;
  };
  auto boolRead = [](const Parcel& p) {
    bool v = false;
    return p.readBool(&v);
  };
  auto doubleRead = [](const Parcel& p) {
    double v = 0;
    return p.readDouble(&v);
  };
  auto bytesRead = [](const Parcel& p) {
    std::vector<uint8_t> v;
    status_t s = p.readByteArray(&v);
    return s == OK && v != std::vector<uint8_t>{'a', 'b', 'c'} ? UNKNOWN_ERROR_FOR_TEST : s;
  };
  auto binderRead = [](const Parcel& p) { return p.readNullBinder(); };
  const Case cases[] = {
      {"int64", {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, int64Read, OK},
      {"int64 short", {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, int64Read, NOT_ENOUGH_DATA},
      {"bool 1", {1, 0, 0, 0}, boolRead, OK},
      {"bool 2", {2, 0, 0, 0}, boolRead, BAD_VALUE},
      {"bool high bit", {0, 0, 0, 0x80}, boolRead, BAD_VALUE},
      {"bool short", {1, 0, 0}, boolRead, NOT_ENOUGH_DATA},
      {"double", {0, 0, 0, 0, 0, 0, 0xf8, 0x7f}, doubleRead, OK},
      {"double short", {0, 0, 0, 0}, doubleRead, NOT_ENOUGH_DATA},
      {"bytes", {3, 0, 0, 0, 'a', 'b', 'c', 0}, bytesRead, OK},
      {"bytes without padding", {3, 0, 0, 0, 'a', 'b', 'c'}, bytesRead, NOT_ENOUGH_DATA},
      {"bytes negative count", {0xff, 0xff, 0xff, 0xff}, bytesRead, BAD_VALUE},
      {"bytes huge count", {0xff, 0xff, 0xff, 0x7f, 'a', 'b', 'c', 0}, bytesRead, NOT_ENOUGH_DATA},
      {"bytes no count", {3, 0}, bytesRead, NOT_ENOUGH_DATA},
      {"null binder", {0, 0, 0, 0, 0, 0, 0, 0}, binderRead, OK},
      {"live binder kind", {1, 0, 0, 0, 0, 0, 0, 0}, binderRead, BAD_VALUE},
      {"binder value", {0, 0, 0, 0, 1, 0, 0, 0}, binderRead, BAD_VALUE},
      {"binder short", {0, 0, 0, 0}, binderRead, NOT_ENOUGH_DATA},
  };
  for (const Case& c : cases) {
    Parcel parcel = parcelOf(c.bytes);
    EXPECT_EQ(c.read(parcel), c.status) << c.what;
    EXPECT_EQ(parcel.dataPosition(), c.status == OK ? c.bytes.size() : 0u) << c.what;
  }
}

TEST(ParcelTest, DoublesKeepTheirBits) {
  const double values[] = {0.0, -0.0, 1e308, -1e-308, 4.9e-324,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           std::bit_cast<double>(uint64_t{0x7ff0000000000123})};
  Parcel parcel;
  for (double value : values) ASSERT_EQ(parcel.writeDouble(value), OK);
  for (double value : values) {
    double got = 0;
    ASSERT_EQ(parcel.readDouble(&got), OK);
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(value));
  }
}

TEST(ParcelTest, HostileStringLengths) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    status_t status;
  };
  // Negative lengths other than -1 are bad values, while lengths too large for the data are
  // reported as missing data. Five units would need 4 + 12 = 16 bytes where 12 are given, and one
  // unit needs 8 where 7 are given. The two terminator cases have enough bytes, but one of the
  // terminator's two bytes is not zero.
  const Case cases[] = {
      {"length -2", {0xfe, 0xff, 0xff, 0xff}, BAD_VALUE},
      {"length INT32_MIN", {0, 0, 0, 0x80, 0, 0, 0, 0}, BAD_VALUE},
      {"length INT32_MAX", {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0}, NOT_ENOUGH_DATA},
      {"length 0x40000000", {0, 0, 0, 0x40, 'a', 0, 0, 0}, NOT_ENOUGH_DATA},
      {"length beyond data", {5, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}, NOT_ENOUGH_DATA},
      {"no room for padding", {1, 0, 0, 0, 'h', 0, 0}, NOT_ENOUGH_DATA},
      {"missing terminator", {2, 0, 0, 0, 'h', 0, 'i', 0, 'x', 0, 0, 0}, BAD_VALUE},
      {"terminator high byte", {1, 0, 0, 0, 'h', 0, 0, 1}, BAD_VALUE},
      {"length only", {3, 0, 0, 0}, NOT_ENOUGH_DATA},
      {"short length", {0xff, 0xff}, NOT_ENOUGH_DATA},
  };
  for (const Case& c : cases) {
    Parcel parcel = parcelOf(c.bytes);
    String16 text;
    EXPECT_EQ(parcel.readString16(&text), c.status) << c.what;
    EXPECT_EQ(parcel.dataPosition(), 0u) << c.what;
    // The form without a status turns each of these failures into an empty string, and it must not
    // move the position either.
    EXPECT_TRUE(parcel.readString16().isEmpty()) << c.what;
    EXPECT_EQ(parcel.dataPosition(), 0u) << c.what;
  }
}

TEST(ParcelTest, SizeLimitIsStickyAndExact) {
  Parcel parcel;
  std::vector<uint8_t> block(Parcel::MAX_SIZE - 4, 0x5a);
  ASSERT_EQ(parcel.writeBytes(block.data(), block.size()), OK);
  ASSERT_EQ(parcel.writeInt32(1), OK);
  EXPECT_EQ(parcel.dataSize(), Parcel::MAX_SIZE);
  EXPECT_EQ(parcel.writeInt32(2), TOO_LARGE);
  EXPECT_EQ(parcel.errorCheck(), TOO_LARGE);
  EXPECT_EQ(parcel.writeString16(String16()), TOO_LARGE);
  EXPECT_EQ(parcel.writeNullString16(), TOO_LARGE);
  EXPECT_EQ(parcel.writeStrongBinder(nullptr), TOO_LARGE);
  EXPECT_EQ(parcel.writeBytes("a", 1), TOO_LARGE);
  EXPECT_EQ(parcel.writeInt64(1), TOO_LARGE);
  EXPECT_EQ(parcel.writeByteArray(nullptr, 0), TOO_LARGE);
  EXPECT_EQ(parcel.dataSize(), Parcel::MAX_SIZE);

  // A counted byte array fails whole: neither its count nor a part of its bytes is left.
  Parcel counted;
  ASSERT_EQ(counted.writeByteArray(block.data(), Parcel::MAX_SIZE - 4), OK);
  EXPECT_EQ(counted.dataSize(), Parcel::MAX_SIZE);
  counted.freeData();
  counted.writeInt32(1);
  EXPECT_EQ(counted.writeByteArray(block.data(), Parcel::MAX_SIZE - 7), TOO_LARGE);
  EXPECT_EQ(counted.dataSize(), 4u);

  parcel.freeData();
  EXPECT_EQ(parcel.errorCheck(), OK);
  EXPECT_EQ(parcel.dataSize(), 0u);
  ASSERT_EQ(parcel.writeInt32(3), OK);
  // One write too large fails whole and leaves the earlier value alone.
  EXPECT_EQ(parcel.writeBytes(block.data(), Parcel::MAX_SIZE - 3), TOO_LARGE);
  EXPECT_EQ(parcel.dataSize(), 4u);
  EXPECT_EQ(parcel.writeInt32(4), TOO_LARGE);

  // The length is judged before any unit is read, so a wild length touches nothing.
  Parcel wild;
  char16_t unit = u'a';
  EXPECT_EQ(wild.writeString16(&unit, SIZE_MAX / 2), TOO_LARGE);
  EXPECT_EQ(wild.dataSize(), 0u);

  std::vector<uint8_t> over(Parcel::MAX_SIZE + 1);
  Parcel target;
  target.writeInt32(7);
  EXPECT_EQ(target.setData(over.data(), over.size()), TOO_LARGE);
  EXPECT_EQ(target.dataSize(), 4u);
}

TEST(ParcelTest, EnforceInterface) {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("demo.IEcho"));
  parcel.writeInterfaceToken(String16("demo.IOther"));
  parcel.writeNullString16();
  EXPECT_EQ(parcel.enforceInterface(String16("demo.IEcho")), OK);
  // The earlier check consumed the first token, so this one reads "demo.IOther". A mismatch still
  // moves past the token it read.
  EXPECT_EQ(parcel.enforceInterface(String16("demo.IEcho")), BAD_INTERFACE);
  // Reads the null string. Its text comes back empty and would equal the requested name, so being
  // null has to be refused separately.
  EXPECT_EQ(parcel.enforceInterface(String16("")), BAD_INTERFACE);
  // Nothing is left to read, and running out of data is reported as BAD_INTERFACE as well.
  EXPECT_EQ(parcel.enforceInterface(String16("demo.IEcho")), BAD_INTERFACE);
}

TEST(ParcelTest, PositionAndData) {
  Parcel parcel;
  parcel.writeInt32(10);
  parcel.writeInt32(20);
  parcel.setDataPosition(4);
  EXPECT_EQ(parcel.readInt32(), 20);
  // A position past the end is clamped to the data size, 8 here, rather than refused.
  parcel.setDataPosition(1000);
  EXPECT_EQ(parcel.dataPosition(), 8u);
  EXPECT_EQ(parcel.dataAvail(), 0u);
  const uint8_t bytes[] = {3, 0, 0, 0};
  ASSERT_EQ(parcel.setData(bytes, sizeof(bytes)), OK);
  EXPECT_EQ(parcel.dataPosition(), 0u);
  EXPECT_EQ(parcel.readInt32(), 3);
  // A null pointer is accepted when the length is 0, and the parcel becomes empty.
  ASSERT_EQ(parcel.setData(nullptr, 0), OK);
  EXPECT_EQ(parcel.dataSize(), 0u);
  // A failed read must leave the caller's variable alone, so 42 has to survive.
  int32_t value = 42;
  EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace ipcpoke
