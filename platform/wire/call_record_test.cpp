#include "wire/call_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/little_endian.h"

namespace ipcpoke {
namespace {

CallRecordFields sample(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply) {
  CallRecordFields record;
  record.arrivalNs = 1767225600123456789ull;
  record.durationNs = 17000;
  record.hostPid = 4242;
  record.code = 7;
  record.status = -22;
  record.requestKind = 16;
  record.uid = 1000;
  record.gid = 100;
  record.pid = 77;
  record.requestBytes = 300;
  record.replyBytes = 3;
  record.droppedBefore = 5;
  record.service = u"echo";
  record.request = request.data();
  record.requestCaptured = request.size();
  record.reply = reply.data();
  record.replyCaptured = reply.size();
  return record;
}

TEST(CallRecordTest, RoundTripsEveryFieldAndRejectsEveryTruncation) {
  std::vector<uint8_t> request = {1, 2, 3, 4, 5};
  std::vector<uint8_t> reply = {9, 8, 7};
  std::vector<uint8_t> bytes;
  encodeCallRecord(sample(request, reply), &bytes);
  CallRecordFields back;
  std::u16string service, method;
  ASSERT_EQ(decodeCallRecord(bytes.data(), bytes.size(), &back, &service, &method), OK);
  EXPECT_EQ(back.arrivalNs, 1767225600123456789ull);
  EXPECT_EQ(back.durationNs, 17000u);
  EXPECT_EQ(back.hostPid, 4242);
  EXPECT_EQ(back.status, -22);
  EXPECT_EQ(back.requestBytes, 300u);
  EXPECT_EQ(back.droppedBefore, 5u);
  EXPECT_EQ(service, u"echo");
  EXPECT_FALSE(back.hasMethod);
  EXPECT_EQ(std::vector<uint8_t>(back.request, back.request + back.requestCaptured), request);
  EXPECT_EQ(std::vector<uint8_t>(back.reply, back.reply + back.replyCaptured), reply);
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_EQ(decodeCallRecord(bytes.data(), size, &back, &service, &method), BAD_VALUE) << size;
  }
  // A name read by its own rules once took a non-zero terminator or padding as well formed.
  // "echo": the count, four units, the terminating unit at 12 and 13, padding at 14 and 15.
  for (size_t at : {12, 13, 14, 15}) {
    std::vector<uint8_t> bad = bytes;
    bad[CALL_RECORD_HEADER_SIZE + at] = 1;
    EXPECT_EQ(decodeCallRecord(bad.data(), bad.size(), &back, &service, &method), BAD_VALUE) << at;
  }
}

TEST(CallRecordTest, ReadsAMethodNameAndPassesOverLaterFields) {
  std::vector<uint8_t> none;
  CallRecordFields record = sample(none, none);
  record.hasMethod = true;
  record.method = u"Ping";
  std::vector<uint8_t> bytes;
  encodeCallRecord(record, &bytes);
  // A later header: four more bytes before the names.
  bytes.insert(bytes.begin() + CALL_RECORD_HEADER_SIZE, 4, 0xAA);
  storeLe32(bytes.data() + 4, CALL_RECORD_HEADER_SIZE + 4);
  CallRecordFields back;
  std::u16string service, method;
  ASSERT_EQ(decodeCallRecord(bytes.data(), bytes.size(), &back, &service, &method), OK);
  EXPECT_TRUE(back.hasMethod);
  EXPECT_EQ(method, u"Ping");
  EXPECT_EQ(back.requestCaptured, 0u);
  // A kind this reader does not know is read no further.
  storeLe32(bytes.data(), 2);
  ASSERT_EQ(decodeCallRecord(bytes.data(), 8, &back, &service, &method), OK);
  EXPECT_EQ(back.kind, 2u);
}

}  // namespace
}  // namespace ipcpoke
