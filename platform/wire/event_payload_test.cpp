// EVENT's payload: the layout docs/protocol.md gives, both ways with and without texts, every
// truncation and the microseconds range refused, later bytes passed over; and its whole frame.
#include "wire/event_payload.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/frame.h"

namespace ipcpoke {
namespace {

EventPayload sample(bool hasName, bool hasReason) {
  EventPayload event;
  event.seconds = 0xfffffffe;  // past 2038: read unsigned
  event.microseconds = 999999;
  event.uid = 1000;
  event.pid = -1;
  event.status = -2;
  event.names = 3;
  event.hasName = hasName;
  if (hasName) event.name = String16(u"svc.a", 5);
  event.hasReason = hasReason;
  if (hasReason) event.reason = String16(u"why", 3);
  return event;
}

TEST(EventPayloadTest, LayoutAndRoundTrip) {
  std::vector<uint8_t> bytes;
  encodeEventPayload(sample(false, true), &bytes);
  const std::vector<uint8_t> expected = {
      0xfe, 0xff, 0xff, 0xff, 0x3f, 0x42, 0x0f, 0, 0xe8, 3, 0, 0, 0xff, 0xff, 0xff, 0xff,
      0xfe, 0xff, 0xff, 0xff, 3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,  // null name
      3, 0, 0, 0, 'w', 0, 'h', 0, 'y', 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  for (bool hasName : {false, true}) {
    for (bool hasReason : {false, true}) {
      const EventPayload sent = sample(hasName, hasReason);
      std::vector<uint8_t> encoded;
      encodeEventPayload(sent, &encoded);
      EventPayload back;
      ASSERT_EQ(decodeEventPayload(encoded.data(), encoded.size(), &back), OK);
      EXPECT_EQ(back.seconds, sent.seconds);
      EXPECT_EQ(back.microseconds, sent.microseconds);
      EXPECT_EQ(back.uid, sent.uid);
      EXPECT_EQ(back.pid, sent.pid);
      EXPECT_EQ(back.status, sent.status);
      EXPECT_EQ(back.names, sent.names);
      EXPECT_EQ(back.hasName, hasName);
      EXPECT_EQ(back.name.view(), sent.name.view());
      EXPECT_EQ(back.hasReason, hasReason);
      EXPECT_EQ(back.reason.view(), sent.reason.view());
    }
  }
}

TEST(EventPayloadTest, EveryTruncationAndOutOfRangeMicrosecondsAreProtocolErrors) {
  std::vector<uint8_t> bytes;
  encodeEventPayload(sample(true, true), &bytes);
  for (size_t size = 0; size < bytes.size(); ++size) {
    EventPayload back;
    EXPECT_EQ(decodeEventPayload(bytes.data(), size, &back), PROTOCOL_ERROR) << size;
  }
  std::vector<uint8_t> longer = bytes;
  longer.insert(longer.end(), {1, 2, 3, 4, 5});
  EventPayload back;
  EXPECT_EQ(decodeEventPayload(longer.data(), longer.size(), &back), OK);
  for (int32_t microseconds : {-1, 1000000}) {
    EventPayload event = sample(true, false);
    event.microseconds = microseconds;
    std::vector<uint8_t> encoded;
    encodeEventPayload(event, &encoded);
    EXPECT_EQ(decodeEventPayload(encoded.data(), encoded.size(), &back), PROTOCOL_ERROR)
        << microseconds;
  }
}

TEST(EventPayloadTest, WholeFrameHeadsThePayloadWithItsCodeAndLength) {
  for (bool hasName : {false, true}) {
    std::vector<uint8_t> payload;
    encodeEventPayload(sample(hasName, true), &payload);
    std::vector<uint8_t> expected;
    appendFrame(&expected, FRAME_EVENT, 0, 9, payload.data(), payload.size());
    EXPECT_EQ(encodeEventFrame(9, sample(hasName, true)), expected) << hasName;
  }
}

}  // namespace
}  // namespace ipcpoke
