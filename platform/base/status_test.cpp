/*
 * Checks the text form of status codes and the mapping from errno to them. The first test runs a
 * table through statusToString, which covers statusName as well. The second feeds a range of errno
 * values to statusFromErrno and asks statusName whether each result has a name.
 */
#include "ipcpoke/status.h"

#include <gtest/gtest.h>

#include "base/errno_status.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {
namespace {

TEST(StatusTest, NamesAndNumbers) {
  struct Case {
    status_t status;
    const char* text;
  };
  // The numbers are spelled out, so renumbering a constant fails here even if its name is
  // unchanged. The last three rows match no constant and show the fallback name, ending with the
  // longest int32 text, 11 characters.
  const Case cases[] = {
      {OK, "OK (0)"},
      {PERMISSION_DENIED, "PERMISSION_DENIED (-1)"},
      {NAME_NOT_FOUND, "NAME_NOT_FOUND (-2)"},
      {NO_MEMORY, "NO_MEMORY (-12)"},
      {ALREADY_EXISTS, "ALREADY_EXISTS (-17)"},
      {BAD_VALUE, "BAD_VALUE (-22)"},
      {DEAD_OBJECT, "DEAD_OBJECT (-32)"},
      {UNKNOWN_TRANSACTION, "UNKNOWN_TRANSACTION (-56)"},
      {NOT_ENOUGH_DATA, "NOT_ENOUGH_DATA (-61)"},
      {FAILED_TRANSACTION, "FAILED_TRANSACTION (-70)"},
      {PROTOCOL_ERROR, "PROTOCOL_ERROR (-71)"},
      {BAD_INTERFACE, "BAD_INTERFACE (-74)"},
      {LIMIT_REACHED, "LIMIT_REACHED (-87)"},
      {TOO_LARGE, "TOO_LARGE (-90)"},
      {NOT_CONNECTED, "NOT_CONNECTED (-107)"},
      {TIMED_OUT, "TIMED_OUT (-110)"},
      {-9999, "UNKNOWN_STATUS (-9999)"},
      {7, "UNKNOWN_STATUS (7)"},
      {INT32_MIN, "UNKNOWN_STATUS (-2147483648)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusToString(c.status).view(), c.text);
  }
}

// A raw errno is no status: every errno, known or not, must come out as one with a name.
TEST(StatusTest, EveryErrnoBecomesANamedStatus) {
  // Starts at 0, which must come out as a failure too.
  for (int error = 0; error < 4096; ++error) {
    status_t status = statusFromErrno(error);
    EXPECT_NE(status, OK) << error;
    EXPECT_STRNE(statusName(status), "UNKNOWN_STATUS") << error;
  }
  EXPECT_EQ(statusFromErrno(EMFILE), LIMIT_REACHED);
  EXPECT_EQ(statusFromErrno(ENOMEM), NO_MEMORY);
  EXPECT_EQ(statusFromErrno(EPIPE), DEAD_OBJECT);
}

}  // namespace
}  // namespace ipcpoke
