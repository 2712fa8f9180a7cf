// INTERFACE_QUERY's payload: one non-null String16 filling it, both ways; every truncation, a
// null name, a trailing byte and a name past MAX_NAME_UNITS refused.
#include "wire/interface_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipcpoke/service_manager.h"
#include "wire/frame.h"

namespace ipcpoke {
namespace {

TEST(InterfaceQueryTest, RoundTripAndEveryMalformedPayload) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encodeInterfaceQuery(String16(u"hi", 2), &bytes), OK);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}));
  String16 name;
  ASSERT_EQ(decodeInterfaceQuery(bytes.data(), bytes.size(), &name), OK);
  EXPECT_EQ(name.view(), u"hi");
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_EQ(decodeInterfaceQuery(bytes.data(), size, &name), BAD_VALUE) << size;
  }
  std::vector<uint8_t> longer = bytes;
  longer.insert(longer.end(), {0, 0, 0, 0});
  EXPECT_EQ(decodeInterfaceQuery(longer.data(), longer.size(), &name), BAD_VALUE);
  const std::vector<uint8_t> null = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(decodeInterfaceQuery(null.data(), null.size(), &name), BAD_VALUE);
}

TEST(InterfaceQueryTest, TheLongestNameFitsTheLimitAndOneUnitMoreIsNotSent) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encodeInterfaceQuery(String16(std::u16string(MAX_NAME_UNITS, u'n')), &bytes), OK);
  EXPECT_EQ(bytes.size(), MAX_INTERFACE_QUERY);
  EXPECT_EQ(encodeInterfaceQuery(String16(std::u16string(MAX_NAME_UNITS + 1, u'n')), &bytes),
            TOO_LARGE);
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace ipcpoke
