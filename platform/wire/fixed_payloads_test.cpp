// CONNECT's and LOOKUP_REPLY's host payloads: the bytes docs/protocol.md gives, both ways, and
// every length but the one they have refused.
#include <gtest/gtest.h>

#include <vector>

#include "wire/connect_payload.h"
#include "wire/frame.h"
#include "wire/lookup_host.h"

namespace ipcpoke {
namespace {

TEST(FixedPayloadsTest, ConnectLayoutRoundTripAndEveryWrongLength) {
  const ConnectPayload cases[] = {{0, 0, 0}, {1000, 1001, 4242}, {uid_t(-1), gid_t(-2), 0x7fffffff}};
  for (const ConnectPayload& sent : cases) {
    std::vector<uint8_t> bytes = {0xAA};  // appends after what is there
    encodeConnectPayload(sent, &bytes);
    ASSERT_EQ(bytes.size(), 1 + CONNECT_PAYLOAD_SIZE);
    ConnectPayload back;
    ASSERT_EQ(decodeConnectPayload(bytes.data() + 1, CONNECT_PAYLOAD_SIZE, &back), OK);
    EXPECT_EQ(back.uid, sent.uid);
    EXPECT_EQ(back.gid, sent.gid);
    EXPECT_EQ(back.pid, sent.pid);
  }
  std::vector<uint8_t> bytes;
  encodeConnectPayload({0x01020304, 0x05060708, 0x090A0B0C}, &bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5, 0xC, 0xB, 0xA, 9}));
  bytes.push_back(0);
  for (size_t size = 0; size <= bytes.size(); ++size) {
    if (size == CONNECT_PAYLOAD_SIZE) continue;
    ConnectPayload back{7, 7, 7};
    EXPECT_EQ(decodeConnectPayload(bytes.data(), size, &back), PROTOCOL_ERROR) << size;
    EXPECT_EQ(back.uid, 7u);
  }
}

TEST(FixedPayloadsTest, LookupHostLayoutRoundTripAndEveryWrongLength) {
  const LookupHost cases[] = {{0, 0}, {4242, 17}, {-1, 0xffffffff}};
  for (const LookupHost& sent : cases) {
    std::vector<uint8_t> bytes;
    encodeLookupHost(sent, &bytes);
    ASSERT_EQ(bytes.size(), LOOKUP_HOST_SIZE);
    LookupHost back;
    ASSERT_EQ(decodeLookupHost(bytes.data(), bytes.size(), &back), OK);
    EXPECT_EQ(back.pid, sent.pid);
    EXPECT_EQ(back.connection, sent.connection);
  }
  std::vector<uint8_t> bytes;
  encodeLookupHost({0x01020304, 0x05060708}, &bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  bytes.push_back(0);
  for (size_t size = 0; size <= bytes.size(); ++size) {
    if (size == LOOKUP_HOST_SIZE) continue;
    LookupHost back{7, 7};
    EXPECT_EQ(decodeLookupHost(bytes.data(), size, &back), PROTOCOL_ERROR) << size;
    EXPECT_EQ(back.pid, 7);
  }
}

}  // namespace
}  // namespace ipcpoke
