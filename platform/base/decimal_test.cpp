#include "ipcpoke/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace ipcpoke {
namespace {

TEST(DecimalTest, ReadsDigitsOnly) {
  struct Case {
    const char* text;
    bool parsed;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"4294967295", true, 4294967295u},
      {"18446744073709551615", true, UINT64_MAX},
      // Past the largest: saturates, once by a digit and once by many, and never wraps to small.
      {"18446744073709551616", true, UINT64_MAX},
      {"99999999999999999999999999", true, UINT64_MAX},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
      {"12a", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 12345;
    EXPECT_EQ(parseDecimal(std::string(c.text), &value), c.parsed) << c.text;
    EXPECT_EQ(value, c.parsed ? c.value : 12345u) << c.text;
  }
  uint64_t value = 1;
  EXPECT_FALSE(parseDecimal(static_cast<const char*>(nullptr), &value));
  EXPECT_TRUE(parseDecimal("42", &value));
  EXPECT_EQ(value, 42u);
}

}  // namespace
}  // namespace ipcpoke
