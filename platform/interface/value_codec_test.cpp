#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface/interface_test_definition.h"
#include "ipcpoke/interface_values.h"

namespace ipcpoke {
namespace {

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

Parcel parcelOf(const std::vector<uint8_t>& bytes) {
  Parcel parcel;
  parcel.setData(bytes.data(), bytes.size());
  return parcel;
}

std::vector<InterfaceValue> argumentsOf(const InterfaceDefinition& definition, const char* method,
                                        const std::vector<std::string>& words) {
  std::vector<InterfaceValue> values;
  ArgumentError error;
  EXPECT_EQ(parseArgumentWords(definition, *definition.findMethod(method), words, &values, &error),
            OK)
      << error.message;
  return values;
}

TEST(ValueCodecTest, RequestLayoutIsTheTokenThenTheArguments) {
  InterfaceDefinition definition = testDefinition();
  Parcel request;
  ASSERT_EQ(writeRequest(definition, *definition.findMethod("pair"),
                         argumentsOf(definition, "pair", {"-2", "hi"}), &request),
            OK);
  Parcel expected;
  expected.writeInterfaceToken(String16("test.IAll"));
  expected.writeInt32(-2);
  expected.writeString16(String16("hi"));
  EXPECT_EQ(bytesOf(request), bytesOf(expected));

  Parcel outer;
  ASSERT_EQ(writeRequest(definition, *definition.findMethod("outer"),
                         argumentsOf(definition, "outer",
                                     {R"({"id":-1,"inner":{"flag":true,"tags":[null]},"list":[]})"}),
                         &outer),
            OK);
  expected.freeData();
  expected.writeInterfaceToken(String16("test.IAll"));
  expected.writeInt64(-1);
  expected.writeBool(true);
  expected.writeInt32(1);
  expected.writeNullString16();
  expected.writeInt32(0);
  EXPECT_EQ(bytesOf(outer), bytesOf(expected));
}

TEST(ValueCodecTest, ValuesThatDoNotMatchTheirTypeAreNotWritten) {
  InterfaceDefinition definition = testDefinition();
  const MethodDefinition& pair = *definition.findMethod("pair");
  Parcel request;
  std::vector<InterfaceValue> values(2);
  values[1].isNull = true;
  EXPECT_EQ(writeRequest(definition, pair, values, &request), BAD_VALUE);
  values.resize(1);
  EXPECT_EQ(writeRequest(definition, pair, values, &request), BAD_VALUE);
  InterfaceValue big;
  big.integer = int64_t{1} << 31;
  EXPECT_EQ(writeValue(definition, InterfaceType::of(TypeKind::INT32), big, &request), BAD_VALUE);
  big.integer = 2;
  EXPECT_EQ(writeValue(definition, InterfaceType::of(TypeKind::BOOL), big, &request), BAD_VALUE);
}

// A reply is read whole or not at all: every truncation, a byte too many and each malformed value.
TEST(ValueCodecTest, RepliesAreReadStrictly) {
  InterfaceDefinition definition = testDefinition();
  const MethodDefinition& outer = *definition.findMethod("outer");
  Parcel reply;
  writeValue(definition, outer.results[0].type,
             argumentsOf(definition, "outer",
                         {R"({"id":7,"inner":{"flag":true,"tags":["ab",null]},"list":[{"flag":false,"tags":[]}]})"})[0],
             &reply);
  std::vector<uint8_t> full = bytesOf(reply);
  std::vector<InterfaceValue> results(3);
  for (size_t length = 0; length < full.size(); ++length) {
    Parcel prefix = parcelOf(std::vector<uint8_t>(full.begin(), full.begin() + length));
    EXPECT_EQ(readReply(definition, outer, prefix, &results), NOT_ENOUGH_DATA) << length;
    EXPECT_EQ(results.size(), 3u);
  }
  std::vector<uint8_t> longer = full;
  longer.insert(longer.end(), {0, 0, 0, 0});
  EXPECT_EQ(readReply(definition, outer, parcelOf(longer), &results), BAD_VALUE);
  EXPECT_EQ(readReply(definition, outer, parcelOf(full), &results), OK);
  EXPECT_EQ(formatResultsText(definition, outer, results),
            "r: {\"id\":7,\"inner\":{\"flag\":true,\"tags\":[\"ab\",null]},\"list\":[{\"flag\":false,"
            "\"tags\":[]}]}\n");

  struct Case {
    const char* method;
    std::vector<uint8_t> bytes;
    status_t status;
  };
  const Case cases[] = {
      {"text", {0xff, 0xff, 0xff, 0xff}, BAD_VALUE},      // null where a string must not be
      {"maybe", {0xff, 0xff, 0xff, 0xff}, OK},
      {"maybe", {0xfe, 0xff, 0xff, 0xff}, BAD_VALUE},     // a length below -1
      {"text", {1, 0, 0, 0, 'a', 0, 'b', 0}, BAD_VALUE},  // no terminator
      {"flag", {2, 0, 0, 0}, BAD_VALUE},
      {"none", {1, 0, 0, 0, 0, 0, 0, 0}, BAD_VALUE},
      {"list", {0xff, 0xff, 0xff, 0xff}, BAD_VALUE},
      {"list", {0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0}, NOT_ENOUGH_DATA},  // no allocation for it
      {"list", {2, 0, 0, 0, 1, 0, 0, 0}, NOT_ENOUGH_DATA},
      {"raw", {0xff, 0xff, 0xff, 0xff}, BAD_VALUE},
      {"nothing", {}, OK},
      {"nothing", {0}, BAD_VALUE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readReply(definition, *definition.findMethod(c.method), parcelOf(c.bytes), &results),
              c.status)
        << c.method << " " << c.bytes.size();
  }
}

// A request is read as its stub would: token first, every argument, nothing after them.
TEST(ValueCodecTest, RequestsAreReadStrictly) {
  InterfaceDefinition definition = testDefinition();
  const MethodDefinition& pair = *definition.findMethod("pair");
  Parcel request;
  ASSERT_EQ(writeRequest(definition, pair, argumentsOf(definition, "pair", {"-2", "hi"}), &request),
            OK);
  std::vector<uint8_t> full = bytesOf(request);
  std::vector<InterfaceValue> arguments;
  ASSERT_EQ(readRequest(definition, pair, parcelOf(full), &arguments), OK);
  ASSERT_EQ(arguments.size(), 2u);
  EXPECT_EQ(arguments[0].integer, -2);
  EXPECT_EQ(arguments[1].text, u"hi");

  Parcel token;
  token.writeInterfaceToken(String16("test.IAll"));
  const size_t tokenSize = token.dataSize();
  for (size_t length = 0; length < full.size(); ++length) {
    Parcel prefix = parcelOf(std::vector<uint8_t>(full.begin(), full.begin() + length));
    EXPECT_EQ(readRequest(definition, pair, prefix, &arguments),
              length < tokenSize ? BAD_INTERFACE : NOT_ENOUGH_DATA)
        << length;
    EXPECT_EQ(arguments[1].text, u"hi");
  }
  std::vector<uint8_t> longer = full;
  longer.insert(longer.end(), {0, 0, 0, 0});
  EXPECT_EQ(readRequest(definition, pair, parcelOf(longer), &arguments), BAD_VALUE);
  Parcel other;
  other.writeInterfaceToken(String16("test.IOther"));
  other.writeInt32(-2);
  other.writeString16(String16("hi"));
  EXPECT_EQ(readRequest(definition, pair, other, &arguments), BAD_INTERFACE);
}

TEST(ValueCodecTest, LongArraysReadWhole) {
  // A long array costs what its bytes do: 100,000 int32 values in, the same out.
  InterfaceDefinition definition = testDefinition();
  const MethodDefinition& list = *definition.findMethod("list");
  Parcel reply;
  reply.writeInt32(100000);
  for (int32_t i = 0; i < 100000; ++i) reply.writeInt32(i - 50000);
  std::vector<InterfaceValue> results;
  ASSERT_EQ(readReply(definition, list, reply, &results), OK);
  ASSERT_EQ(results[0].items.size(), 100000u);
  EXPECT_EQ(results[0].items[99999].integer, 49999);
}

}  // namespace
}  // namespace ipcpoke
