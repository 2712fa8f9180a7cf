// STATUS_REPLY's payload: the word order docs/protocol.md gives, both ways, every truncation of
// the eleven words refused, the twelfth optional and later words passed over; and the whole reply.
#include "wire/status_payload.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/frame.h"

namespace ipcpoke {
namespace {

StatusPayload numbered() {
  StatusPayload status;
  status.pid = -2;
  status.uid = 1;
  status.uptimeSeconds = 2;
  status.connections = 3;
  status.names = 4;
  status.monitors = 5;
  status.maxConnections = 6;
  status.maxConnectionsPerUid = 7;
  status.maxQueuedBytes = 8;
  status.maxQueuedFds = 9;
  status.maxNamesPerConnection = 10;
  status.hasWatches = true;
  status.watches = 0xffffffff;
  return status;
}

TEST(StatusPayloadTest, WordOrderAndRoundTrip) {
  std::vector<uint8_t> bytes;
  encodeStatusPayload(numbered(), &bytes);
  ASSERT_EQ(bytes.size(), STATUS_PAYLOAD_WITH_WATCHES_SIZE);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{0xfe, 0xff, 0xff, 0xff, 1, 0, 0, 0, 2, 0, 0, 0}));
  StatusPayload back;
  ASSERT_EQ(decodeStatusPayload(bytes.data(), bytes.size(), &back), OK);
  const StatusPayload sent = numbered();
  EXPECT_EQ(back.pid, sent.pid);
  EXPECT_EQ(back.uid, sent.uid);
  EXPECT_EQ(back.uptimeSeconds, sent.uptimeSeconds);
  EXPECT_EQ(back.connections, sent.connections);
  EXPECT_EQ(back.names, sent.names);
  EXPECT_EQ(back.monitors, sent.monitors);
  EXPECT_EQ(back.maxConnections, sent.maxConnections);
  EXPECT_EQ(back.maxConnectionsPerUid, sent.maxConnectionsPerUid);
  EXPECT_EQ(back.maxQueuedBytes, sent.maxQueuedBytes);
  EXPECT_EQ(back.maxQueuedFds, sent.maxQueuedFds);
  EXPECT_EQ(back.maxNamesPerConnection, sent.maxNamesPerConnection);
  EXPECT_TRUE(back.hasWatches);
  EXPECT_EQ(back.watches, sent.watches);
}

TEST(StatusPayloadTest, EveryLengthShorterThanElevenWordsIsRefusedAndLaterWordsPassedOver) {
  std::vector<uint8_t> bytes;
  encodeStatusPayload(numbered(), &bytes);
  bytes.insert(bytes.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});  // a later manager's words
  for (size_t size = 0; size <= bytes.size(); ++size) {
    StatusPayload back;
    back.names = 77;
    status_t status = decodeStatusPayload(bytes.data(), size, &back);
    if (size < STATUS_PAYLOAD_BASE_SIZE) {
      EXPECT_EQ(status, PROTOCOL_ERROR) << size;
      EXPECT_EQ(back.names, 77u) << size;
      continue;
    }
    ASSERT_EQ(status, OK) << size;
    EXPECT_EQ(back.maxNamesPerConnection, 10u) << size;
    EXPECT_EQ(back.hasWatches, size >= STATUS_PAYLOAD_WITH_WATCHES_SIZE) << size;
    EXPECT_EQ(back.watches, back.hasWatches ? 0xffffffff : 0u) << size;
  }
}

TEST(StatusPayloadTest, WholeReplyHeadsThePayloadWithStatusOkAndItsLength) {
  std::vector<uint8_t> payload;
  encodeStatusPayload(numbered(), &payload);
  std::vector<uint8_t> expected;
  appendFrame(&expected, FRAME_STATUS_REPLY, 0, uint32_t(OK), payload.data(), payload.size());
  EXPECT_EQ(encodeStatusReply(numbered()), expected);
}

}  // namespace
}  // namespace ipcpoke
