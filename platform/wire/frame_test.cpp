/*
 * Checks the header codec, the payload limits of each role and the incremental decoder against
 * fixed bytes and tables. The decoder tests build a stream with appendFrame(), copy it piece by
 * piece into the space writableSpace() offers, commit() what was copied and drain nextFrame()
 * until it stops returning OK. However the stream is cut, the same frames must come out; a refused
 * header must stop the decoder for good; and large frames or long streams must leave its buffer
 * bounded.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace ipcpoke {
namespace {

// The bytes within each multi-byte field differ, so a wrong byte order shows: flags 0x0102 must
// land as 02 01 and length 0x00030004 as 04 00 03 00.
TEST(FrameTest, HeaderLayoutAndRoundTrip) {
  FrameHeader header;
  header.kind = FRAME_TRANSACTION;
  header.flags = 0x0102;
  header.arg = 0x5F4E5446;
  header.length = 0x00030004;
  uint8_t bytes[FRAME_HEADER_SIZE];
  encodeFrameHeader(header, bytes);
  const uint8_t expected[FRAME_HEADER_SIZE] = {'I',  'P',  'O',  'K',  1,    16,   0x02, 0x01,
                                               0x46, 0x54, 0x4e, 0x5f, 0x04, 0x00, 0x03, 0x00};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);

  // The codec carries values no role would accept, such as kind 0xff with every flag set, because
  // kind, flags and length are judged after decoding. The arg of -32 travels as 0xffffffe0.
  const FrameHeader headers[] = {{FRAME_LOOKUP, 0, 0, 0},
                                 {FRAME_REPLY, 0, uint32_t(-32), 12},
                                 {0xff, 0xffff, 0xffffffff, 0xffffffff}};
  for (const FrameHeader& h : headers) {
    encodeFrameHeader(h, bytes);
    FrameHeader back;
    ASSERT_EQ(decodeFrameHeader(bytes, &back), OK);
    EXPECT_EQ(back.kind, h.kind);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.arg, h.arg);
    EXPECT_EQ(back.length, h.length);
  }
  // Bytes 0 to 3 hold the magic and byte 4 the version, the only ones decodeFrameHeader() checks.
  // Encoding again on each pass keeps the damage to a single bit.
  for (size_t i = 0; i < 5; ++i) {
    encodeFrameHeader(header, bytes);
    bytes[i] ^= 0x01;
    FrameHeader back;
    EXPECT_EQ(decodeFrameHeader(bytes, &back), PROTOCOL_ERROR) << "byte " << i;
  }
}

TEST(FrameTest, PayloadLimitsByRole) {
  // Limits are spelled out as numbers, so changing a constant in frame.h fails here. A limit of 0
  // still means the kind is accepted, with an empty payload; only a missing entry means refusal.
  const std::map<std::pair<FrameRole, int>, long> accepted = {
      {{FrameRole::MANAGER, FRAME_LOOKUP}, 4096},
      {{FrameRole::MANAGER, FRAME_LIST}, 4096},
      {{FrameRole::MANAGER, FRAME_REGISTER}, 4096},
      {{FrameRole::MANAGER, FRAME_LIST_OWNERS}, 4096},
      {{FrameRole::MANAGER, FRAME_WAIT}, 4096},
      {{FrameRole::MANAGER, FRAME_WAIT_GONE}, 4096},
      {{FrameRole::MANAGER, FRAME_STATUS}, 0},
      {{FrameRole::MANAGER, FRAME_MONITOR}, 0},
      {{FrameRole::MANAGER, FRAME_RELOAD}, 0},
      {{FrameRole::MANAGER, FRAME_POLICY}, 4096},
      {{FrameRole::MANAGER, FRAME_LIST_ACTIVATABLE}, 4096},
      {{FrameRole::MANAGER, FRAME_WATCH}, 4096},
      {{FrameRole::MANAGER, FRAME_WATCH_CONTROL}, 0},
      {{FrameRole::MANAGER_CLIENT, FRAME_LOOKUP_REPLY}, 8},
      {{FrameRole::MANAGER_CLIENT, FRAME_REGISTER_REPLY}, 0},
      {{FrameRole::MANAGER_CLIENT, FRAME_CONNECT}, 12},
      {{FrameRole::MANAGER_CLIENT, FRAME_LIST_REPLY}, 262144},
      {{FrameRole::MANAGER_CLIENT, FRAME_LIST_OWNERS_REPLY}, 262144},
      {{FrameRole::MANAGER_CLIENT, FRAME_STATUS_REPLY}, 4096},
      {{FrameRole::MANAGER_CLIENT, FRAME_WAIT_REPLY}, 0},
      {{FrameRole::MANAGER_CLIENT, FRAME_WAIT_GONE_REPLY}, 0},
      {{FrameRole::MANAGER_CLIENT, FRAME_MONITOR_REPLY}, 0},
      {{FrameRole::MANAGER_CLIENT, FRAME_EVENT}, 4096},
      {{FrameRole::MANAGER_CLIENT, FRAME_RELOAD_REPLY}, 262144},
      {{FrameRole::MANAGER_CLIENT, FRAME_POLICY_REPLY}, 262144},
      {{FrameRole::MANAGER_CLIENT, FRAME_LIST_ACTIVATABLE_REPLY}, 262144},
      {{FrameRole::MANAGER_CLIENT, FRAME_WATCH_REPLY}, 0},
      // Snap length, count and 1,000 object ids.
      {{FrameRole::MANAGER_CLIENT, FRAME_WATCH_CONTROL}, 4008},
      {{FrameRole::SERVICE, FRAME_TRANSACTION}, 1048576},
      // One String16 of the longest name: 4 + 2 * 1,025 bytes, padded to a word.
      {{FrameRole::SERVICE, FRAME_INTERFACE_QUERY}, 2056},
      {{FrameRole::CLIENT, FRAME_REPLY}, 1048576},
      {{FrameRole::CLIENT, FRAME_INTERFACE_QUERY_REPLY}, 1048576},
  };
  for (FrameRole role :
       {FrameRole::MANAGER, FrameRole::MANAGER_CLIENT, FrameRole::SERVICE, FrameRole::CLIENT}) {
    // All 256 kinds are tried, so a kind that a role accepts without an entry above fails too:
    // CONNECT to a SERVICE must give -1. The counter is an int because a uint8_t would wrap at 255
    // and never end the loop.
    for (int kind = 0; kind < 256; ++kind) {
      auto found = accepted.find({role, kind});
      long expected = found == accepted.end() ? -1 : found->second;
      EXPECT_EQ(maxPayloadFor(role, uint8_t(kind)), expected)
          << "role " << int(role) << " kind " << kind;
    }
  }
}

// Bytes count up from `seed` and wrap at 256, so a payload copied one byte off does not compare
// equal. Length 3 with seed 6 gives 6, 7, 8.
std::vector<uint8_t> payloadOf(size_t length, uint8_t seed) {
  std::vector<uint8_t> payload(length);
  for (size_t i = 0; i < length; ++i) payload[i] = uint8_t(seed + i);
  return payload;
}

// Several service-bound frames back to back, and where each ends in the stream.
struct Stream {
  std::vector<uint8_t> bytes;
  // Offsets one past each frame, header included: 16, 33, 54, 86, 202 and 221 for makeStream().
  std::vector<size_t> ends;
  std::vector<std::vector<uint8_t>> payloads;
};

Stream makeStream() {
  Stream stream;
  // Covers a frame that is only a header, payloads shorter than a header, one of exactly its size
  // and one much longer.
  const size_t lengths[] = {0, 1, 5, 16, 100, 3};
  // Goes into arg as the frame's position, counted from 1, which expectFrames() relies on, and
  // also seeds the payload so that neighbours differ.
  uint32_t code = 1;
  for (size_t length : lengths) {
    std::vector<uint8_t> payload = payloadOf(length, uint8_t(code));
    appendFrame(&stream.bytes, FRAME_TRANSACTION, 0, code++, payload.data(), payload.size());
    stream.ends.push_back(stream.bytes.size());
    stream.payloads.push_back(payload);
  }
  return stream;
}

// Feeds `bytes` to the decoder in pieces no longer than `piece`, taking frames as they complete.
status_t feed(FrameDecoder* decoder, const uint8_t* bytes, size_t length, size_t piece,
              std::vector<Frame>* frames) {
  Frame frame;
  // Feeding no bytes returns this without touching the decoder.
  status_t status = NOT_ENOUGH_DATA;
  while (length > 0) {
    size_t capacity = 0;
    uint8_t* space = decoder->writableSpace(&capacity);
    // Frames are drained after each commit(), so space runs out only when the decoder has failed,
    // and nextFrame() then supplies the error. Without this exit n would be 0 and the loop would
    // not end.
    if (capacity == 0) return decoder->nextFrame(&frame);
    size_t n = std::min({capacity, piece, length});
    std::memcpy(space, bytes, n);
    decoder->commit(n);
    bytes += n;
    length -= n;
    while ((status = decoder->nextFrame(&frame)) == OK) frames->push_back(frame);
    // NOT_ENOUGH_DATA is the normal end of a drain. Any other status ends the feed and leaves the
    // remaining bytes unread.
    if (status != NOT_ENOUGH_DATA) return status;
  }
  return status;
}

void expectFrames(const Stream& stream, const std::vector<Frame>& frames, size_t count) {
  // A failure here returns from this helper, not from the calling test, and keeps the loop below
  // from indexing past either vector.
  ASSERT_EQ(frames.size(), count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(frames[i].header.kind, FRAME_TRANSACTION);
    EXPECT_EQ(frames[i].header.arg, i + 1);
    EXPECT_EQ(frames[i].payload, stream.payloads[i]);
  }
}

// A piece of 1 byte makes each header arrive over 16 commits, while the largest piece, 221 bytes,
// puts all six frames into one read.
TEST(FrameDecoderTest, EveryPieceSize) {
  Stream stream = makeStream();
  for (size_t piece = 1; piece <= stream.bytes.size(); ++piece) {
    FrameDecoder decoder(FrameRole::SERVICE);
    std::vector<Frame> frames;
    EXPECT_EQ(feed(&decoder, stream.bytes.data(), stream.bytes.size(), piece, &frames),
              NOT_ENOUGH_DATA);
    expectFrames(stream, frames, stream.ends.size());
    EXPECT_EQ(decoder.pendingBytes(), 0u);
  }
}

TEST(FrameDecoderTest, EverySplitPoint) {
  Stream stream = makeStream();
  // At 0 and at 221 one of the two calls feeds nothing. A split at 20 completes the first frame
  // and leaves 4 bytes of the second header, which the decoder must keep for the next call.
  for (size_t split = 0; split <= stream.bytes.size(); ++split) {
    FrameDecoder decoder(FrameRole::SERVICE);
    std::vector<Frame> frames;
    feed(&decoder, stream.bytes.data(), split, SIZE_MAX, &frames);
    feed(&decoder, stream.bytes.data() + split, stream.bytes.size() - split, SIZE_MAX, &frames);
    expectFrames(stream, frames, stream.ends.size());
    EXPECT_EQ(decoder.pendingBytes(), 0u);
  }
}

TEST(FrameDecoderTest, EveryTruncation) {
  Stream stream = makeStream();
  for (size_t length = 0; length < stream.bytes.size(); ++length) {
    FrameDecoder decoder(FrameRole::SERVICE);
    std::vector<Frame> frames;
    EXPECT_EQ(feed(&decoder, stream.bytes.data(), length, SIZE_MAX, &frames), NOT_ENOUGH_DATA);
    // Counts the frames that end at or before the cut. With length 40 the ends 16 and 33 give two
    // frames, and 40 - 33 = 7 bytes stay pending.
    size_t complete = 0;
    while (complete < stream.ends.size() && stream.ends[complete] <= length) ++complete;
    expectFrames(stream, frames, complete);
    EXPECT_EQ(decoder.pendingBytes(), length - (complete ? stream.ends[complete - 1] : 0));
  }
}

// Builds a header that claims `length` payload bytes without supplying them: the frame is appended
// empty, then its length field is overwritten in little-endian order. (1 << 20) + 1 becomes 01 00
// 10 00.
std::vector<uint8_t> headerBytes(uint8_t kind, uint32_t length) {
  std::vector<uint8_t> bytes;
  appendFrame(&bytes, kind, 0, 0, nullptr, 0);
  bytes[12] = uint8_t(length);
  bytes[13] = uint8_t(length >> 8);
  bytes[14] = uint8_t(length >> 16);
  bytes[15] = uint8_t(length >> 24);
  return bytes;
}

TEST(FrameDecoderTest, RejectsBadHeadersBeforeGrowing) {
  struct Case {
    const char* what;
    FrameRole role;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> badMagic = headerBytes(FRAME_TRANSACTION, 4);
  badMagic[0] = 'X';
  std::vector<uint8_t> badVersion = headerBytes(FRAME_TRANSACTION, 4);
  badVersion[4] = 2;
  // No flag is defined, on any kind: each bit of the field, low and high byte.
  std::vector<uint8_t> flaggedTransaction = headerBytes(FRAME_TRANSACTION, 0);
  flaggedTransaction[6] = 1;
  std::vector<uint8_t> flaggedReply = headerBytes(FRAME_REPLY, 0);
  flaggedReply[7] = 0x80;
  std::vector<uint8_t> flaggedLookupReply = headerBytes(FRAME_LOOKUP_REPLY, 0);
  flaggedLookupReply[6] = 0x10;
  // The arg becomes 0xfffffffe, a nonzero status. Such a reply must be empty, so 8 bytes are
  // refused although they are within the limit for the kind.
  std::vector<uint8_t> missingWithHost = headerBytes(FRAME_LOOKUP_REPLY, 8);
  for (int i = 8; i < 12; ++i) missingWithHost[i] = i == 8 ? 0xfe : 0xff;  // NAME_NOT_FOUND
  const Case cases[] = {
      {"missing name with a host", FrameRole::MANAGER_CLIENT, missingWithHost},
      {"bad magic", FrameRole::SERVICE, badMagic},
      {"bad version", FrameRole::SERVICE, badVersion},
      {"unknown kind", FrameRole::SERVICE, headerBytes(0x42, 0)},
      {"reply to a service", FrameRole::SERVICE, headerBytes(FRAME_REPLY, 0)},
      {"transaction to a client", FrameRole::CLIENT, headerBytes(FRAME_TRANSACTION, 0)},
      {"reply kind to the manager", FrameRole::MANAGER, headerBytes(FRAME_LOOKUP_REPLY, 0)},
      {"connect to the manager", FrameRole::MANAGER, headerBytes(FRAME_CONNECT, 0)},
      {"request to a manager client", FrameRole::MANAGER_CLIENT, headerBytes(FRAME_LOOKUP, 0)},
      {"oversized transaction", FrameRole::SERVICE, headerBytes(FRAME_TRANSACTION, (1 << 20) + 1)},
      {"huge transaction", FrameRole::SERVICE, headerBytes(FRAME_TRANSACTION, 0xffffffff)},
      {"oversized reply", FrameRole::CLIENT, headerBytes(FRAME_REPLY, (1 << 20) + 1)},
      {"oversized request", FrameRole::MANAGER, headerBytes(FRAME_REGISTER, 4097)},
      {"oversized list reply", FrameRole::MANAGER_CLIENT,
       headerBytes(FRAME_LIST_REPLY, 256 * 1024 + 1)},
      {"found name with part of its host", FrameRole::MANAGER_CLIENT,
       headerBytes(FRAME_LOOKUP_REPLY, 4)},
      {"found name without its host", FrameRole::MANAGER_CLIENT, headerBytes(FRAME_LOOKUP_REPLY, 0)},
      {"connect without the caller", FrameRole::MANAGER_CLIENT, headerBytes(FRAME_CONNECT, 0)},
      {"connect with part of the caller", FrameRole::MANAGER_CLIENT, headerBytes(FRAME_CONNECT, 8)},
      {"transaction with a flag", FrameRole::SERVICE, flaggedTransaction},
      {"reply with a flag", FrameRole::CLIENT, flaggedReply},
      {"lookup reply with a flag", FrameRole::MANAGER_CLIENT, flaggedLookupReply},
  };
  for (const Case& c : cases) {
    // The bad header arrives both alone and behind a good frame in the same read.
    for (bool behindGood : {false, true}) {
      FrameDecoder decoder(c.role);
      std::vector<uint8_t> bytes;
      if (behindGood) {
        // Each role needs a kind it accepts with an empty payload. A LOOKUP_REPLY would not do for
        // MANAGER_CLIENT, since arg 0 requires 8 bytes.
        uint8_t kind = c.role == FrameRole::SERVICE   ? FRAME_TRANSACTION
                       : c.role == FrameRole::CLIENT  ? FRAME_REPLY
                       : c.role == FrameRole::MANAGER ? FRAME_LOOKUP
                                                      : FRAME_REGISTER_REPLY;
        appendFrame(&bytes, kind, 0, 0, nullptr, 0);
      }
      bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
      std::vector<Frame> frames;
      // Alone, the bad header is refused in commit(). Behind a good frame, commit() judges only
      // the good header, and the bad one is met by the nextFrame() call that follows the good
      // frame.
      EXPECT_EQ(feed(&decoder, bytes.data(), bytes.size(), SIZE_MAX, &frames), PROTOCOL_ERROR)
          << c.what;
      EXPECT_EQ(frames.size(), behindGood ? 1u : 0u) << c.what;
      // Starts nonzero so that the 0 expected below has to come from writableSpace().
      size_t capacity = 1;
      decoder.writableSpace(&capacity);
      EXPECT_EQ(capacity, 0u) << c.what;
      EXPECT_LE(decoder.pendingBytes(), FRAME_HEADER_SIZE) << c.what;
      Frame frame;
      EXPECT_EQ(decoder.nextFrame(&frame), PROTOCOL_ERROR) << c.what;
    }
  }
}

TEST(FrameDecoderTest, LargestFrameFitsAndBufferStaysBounded) {
  const struct {
    FrameRole role;
    uint8_t kind;
    size_t limit;
  } cases[] = {
      {FrameRole::SERVICE, FRAME_TRANSACTION, MAX_TRANSACTION_PAYLOAD},
      {FrameRole::CLIENT, FRAME_REPLY, MAX_TRANSACTION_PAYLOAD},
      {FrameRole::MANAGER_CLIENT, FRAME_LIST_REPLY, MAX_LIST_REPLY},
      {FrameRole::MANAGER, FRAME_LIST, MAX_MANAGER_REQUEST},
  };
  // Leaves room for page rounding and the read-ahead. A full transaction frame of 1,048,592 bytes
  // gets a buffer of 1,052,672; the manager's 4,112 bytes fit in the 16 KiB read-ahead.
  const size_t slack = 64 * 1024;
  for (const auto& c : cases) {
    std::vector<uint8_t> payload = payloadOf(c.limit, 9);
    std::vector<uint8_t> bytes;
    appendFrame(&bytes, c.kind, 0, 77, payload.data(), payload.size());
    // This short frame arrives in the same read as the end of the large one, so taking the large
    // frame must not lose it.
    appendFrame(&bytes, c.kind, 0, 78, payload.data(), 2);
    FrameDecoder decoder(c.role);
    const uint8_t* next = bytes.data();
    size_t left = bytes.size();
    std::vector<Frame> frames;
    Frame frame;
    while (left > 0) {
      size_t capacity = 0;
      uint8_t* space = decoder.writableSpace(&capacity);
      ASSERT_GT(capacity, 0u);
      // writableSpace() has just moved the unread bytes to the front, so pending plus free is the
      // whole buffer.
      EXPECT_LE(decoder.pendingBytes() + capacity, FRAME_HEADER_SIZE + c.limit + slack);
      size_t n = std::min(capacity, left);
      std::memcpy(space, next, n);
      decoder.commit(n);
      next += n;
      left -= n;
      while (decoder.nextFrame(&frame) == OK) frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.arg, 77u);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_EQ(frames[1].payload.size(), 2u);
  }
}

TEST(FrameDecoderTest, LongConnectionReusesMemory) {
  FrameDecoder decoder(FrameRole::CLIENT);
  std::vector<uint8_t> bytes;
  const uint8_t payload[40] = {};
  for (int i = 0; i < 50; ++i) appendFrame(&bytes, FRAME_REPLY, 0, i, payload, sizeof(payload));
  Frame frame;
  // nextFrame() fills the payload with assign(), which keeps the storage while 40 bytes fit, so
  // this address must hold for the whole test.
  frame.payload.reserve(64);
  const uint8_t* payloadStorage = frame.payload.data();
  const uint8_t* firstSpace = nullptr;
  // Odd piece sizes leave a partial frame behind after most reads.
  for (int round = 0; round < 2000; ++round) {
    size_t offset = 0;
    while (offset < bytes.size()) {
      size_t capacity = 0;
      uint8_t* space = decoder.writableSpace(&capacity);
      if (firstSpace == nullptr) firstSpace = space;
      // The unread tail is moved to the front on each call, so free space starts right behind it.
      // Tails stay under 56 bytes and reads under 87, so the first 16 KiB buffer never has to
      // grow.
      EXPECT_EQ(space, firstSpace + decoder.pendingBytes());
      size_t n = std::min({capacity, size_t(37 + round % 50), bytes.size() - offset});
      std::memcpy(space, bytes.data() + offset, n);
      decoder.commit(n);
      offset += n;
      while (decoder.nextFrame(&frame) == OK) {
        EXPECT_EQ(frame.payload.data(), payloadStorage);
      }
    }
  }
  EXPECT_EQ(decoder.pendingBytes(), 0u);
}

}  // namespace
}  // namespace ipcpoke
