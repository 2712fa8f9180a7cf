// CONNECT's and LOOKUP_REPLY's host payloads: the bytes docs/protocol.md gives, both ways,
// every length but the one they have refused, and the whole frames that carry them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "wire/connect_payload.h"
#include "wire/frame.h"
#include "wire/lookup_host.h"

namespace ipcpoke {
namespace {

// Feeds one whole encoded frame to the decoder a manager connection's reader uses.
status_t readAsManagerClient(const std::vector<uint8_t>& bytes, Frame* frame) {
  FrameDecoder decoder(FrameRole::MANAGER_CLIENT);
  size_t done = 0;
  while (done < bytes.size()) {
    size_t capacity = 0;
    uint8_t* space = decoder.writableSpace(&capacity);
    if (capacity == 0) break;
    size_t n = std::min(capacity, bytes.size() - done);
    std::memcpy(space, bytes.data() + done, n);
    decoder.commit(n);
    done += n;
  }
  status_t status = decoder.nextFrame(frame);
  if (status == OK && decoder.pendingBytes() != 0) return PROTOCOL_ERROR;
  return status;
}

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

// The whole frames' headers must state their payload's kind and length exactly, or the reader's
// decoder refuses them.
TEST(FixedPayloadsTest, ConnectAndFoundLookupFramesReadBackWhole) {
  Frame frame;
  ASSERT_EQ(readAsManagerClient(encodeConnectFrame(0x7fffffff, {1000, 1001, 4242}), &frame), OK);
  EXPECT_EQ(frame.header.kind, FRAME_CONNECT);
  EXPECT_EQ(frame.header.arg, 0x7fffffffu);
  ConnectPayload client;
  ASSERT_EQ(decodeConnectPayload(frame.payload.data(), frame.payload.size(), &client), OK);
  EXPECT_EQ(client.uid, 1000u);
  EXPECT_EQ(client.gid, 1001u);
  EXPECT_EQ(client.pid, 4242);

  ASSERT_EQ(readAsManagerClient(encodeFoundLookupReply({4242, 17}), &frame), OK);
  EXPECT_EQ(frame.header.kind, FRAME_LOOKUP_REPLY);
  EXPECT_EQ(frame.header.arg, uint32_t(OK));
  LookupHost host;
  ASSERT_EQ(decodeLookupHost(frame.payload.data(), frame.payload.size(), &host), OK);
  EXPECT_EQ(host.pid, 4242);
  EXPECT_EQ(host.connection, 17u);
}

}  // namespace
}  // namespace ipcpoke
