// Fuzzes the frame decoder: an arbitrary byte stream, read in arbitrary pieces, by every role.
//
// Input: the stream is taken from the front and the read sizes from the back, one byte per read:
// 1..127 is that many bytes, 128..255 is (b - 127) KiB, and 0 is all that is left. The same
// stream and the same reads are replayed for each FrameRole, as if a socket handed them over.
//
// The frames the decoder hands out are compared with a plain parse of the whole stream; beyond
// that, the decoder must never offer room for more than the frame in progress plus a small
// read-ahead (so a claimed length cannot make it allocate), every frame must be within the
// role's limit for its kind, a bad header must fail the decoder as soon as its 16 bytes are in,
// and a failed decoder must stay failed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "wire/frame.h"

namespace ipcpoke {
namespace {

// The read-ahead a decoder may offer beyond the frame in progress, with its page rounding.
constexpr size_t READ_AHEAD_ALLOWANCE = 16 * 1024 + 4096;
// Room a decoder may keep from an earlier large frame instead of giving it back at once.
constexpr size_t RETAINED_ALLOWANCE = 64 * 1024;

constexpr FrameRole ROLES[] = {FrameRole::MANAGER, FrameRole::MANAGER_CLIENT, FrameRole::SERVICE,
                               FrameRole::CLIENT};

struct Chunk {
  size_t offset;
  size_t length;
};

// The stream as a receiver in `role` should see it: its whole frames, then either the offset of a
// header the role refuses or the start of an incomplete frame.
struct ExpectedStream {
  std::vector<Frame> frames;
  std::vector<size_t> offsets;
  bool badHeader = false;
  size_t stopOffset = 0;  // where the bad header or the incomplete tail starts
};

ExpectedStream parseStream(FrameRole role, const uint8_t* data, size_t size) {
  ExpectedStream expected;
  size_t offset = 0;
  while (size - offset >= FRAME_HEADER_SIZE) {
    FrameHeader header;
    if (decodeFrameHeader(data + offset, &header) != OK || header.flags != 0 ||
        !acceptsPayload(role, header)) {
      expected.badHeader = true;
      break;
    }
    if (size - offset - FRAME_HEADER_SIZE < header.length) break;
    Frame frame;
    frame.header = header;
    const uint8_t* payload = data + offset + FRAME_HEADER_SIZE;
    frame.payload.assign(payload, payload + header.length);
    expected.frames.push_back(std::move(frame));
    expected.offsets.push_back(offset);
    offset += FRAME_HEADER_SIZE + header.length;
  }
  expected.stopOffset = offset;
  return expected;
}

size_t largestPayload(FrameRole role) {
  long largest = 0;
  for (int kind = 0; kind < 256; ++kind) {
    largest = std::max(largest, maxPayloadFor(role, static_cast<uint8_t>(kind)));
  }
  return static_cast<size_t>(largest);
}

void checkFailedStaysFailed(FrameDecoder& decoder) {
  size_t pending = decoder.pendingBytes();
  size_t capacity = 1;
  FUZZ_CHECK(decoder.writableSpace(&capacity) == nullptr);
  FUZZ_CHECK(capacity == 0);
  decoder.commit(1);
  Frame frame;
  FUZZ_CHECK(decoder.nextFrame(&frame) == PROTOCOL_ERROR);
  FUZZ_CHECK(decoder.nextFrame(&frame) == PROTOCOL_ERROR);
  FUZZ_CHECK(decoder.pendingBytes() == pending);
}

void replay(FrameRole role, const uint8_t* stream, size_t size, const std::vector<Chunk>& chunks) {
  ExpectedStream expected = parseStream(role, stream, size);
  size_t largest = largestPayload(role);
  FrameDecoder decoder(role);
  size_t fed = 0;       // bytes committed so far
  size_t consumed = 0;  // bytes of the frames popped so far
  size_t popped = 0;
  Frame frame;

  for (const Chunk& chunk : chunks) {
    size_t done = 0;
    while (done < chunk.length) {
      size_t capacity = 0;
      uint8_t* space = decoder.writableSpace(&capacity);
      if (space == nullptr) {
        // Only a refused header whose 16 bytes are all in may stop the reads.
        FUZZ_CHECK(capacity == 0);
        FUZZ_CHECK(expected.badHeader && expected.stopOffset + FRAME_HEADER_SIZE <= fed);
        FUZZ_CHECK(decoder.nextFrame(&frame) == PROTOCOL_ERROR);
        checkFailedStaysFailed(decoder);
        return;
      }
      FUZZ_CHECK(capacity > 0);
      size_t pending = decoder.pendingBytes();
      FUZZ_CHECK(pending == fed - consumed);
      // The room offered is bounded by the frame in progress, never by what a header claims
      // beyond the role's limit.
      size_t inProgress = pending;
      FrameHeader header;
      if (pending >= FRAME_HEADER_SIZE && decodeFrameHeader(stream + consumed, &header) == OK) {
        inProgress = std::max(inProgress, FRAME_HEADER_SIZE + header.length);
      }
      FUZZ_CHECK(pending + capacity <=
                 std::max(inProgress, RETAINED_ALLOWANCE) + READ_AHEAD_ALLOWANCE);
      FUZZ_CHECK(pending + capacity <= FRAME_HEADER_SIZE + largest + READ_AHEAD_ALLOWANCE);

      size_t length = std::min(capacity, chunk.length - done);
      std::memcpy(space, stream + chunk.offset + done, length);
      decoder.commit(length);
      done += length;
      fed += length;

      status_t status;
      while ((status = decoder.nextFrame(&frame)) == OK) {
        FUZZ_CHECK(popped < expected.frames.size());
        const Frame& want = expected.frames[popped];
        FUZZ_CHECK(expected.offsets[popped] == consumed);
        FUZZ_CHECK(frame.header.kind == want.header.kind);
        FUZZ_CHECK(frame.header.flags == want.header.flags);
        FUZZ_CHECK(frame.header.arg == want.header.arg);
        FUZZ_CHECK(frame.header.length == want.header.length);
        FUZZ_CHECK(frame.payload == want.payload);
        long limit = maxPayloadFor(role, frame.header.kind);
        FUZZ_CHECK(limit >= 0 && frame.payload.size() <= static_cast<size_t>(limit));
        uint8_t encoded[FRAME_HEADER_SIZE];
        encodeFrameHeader(frame.header, encoded);
        FUZZ_CHECK(std::memcmp(encoded, stream + consumed, FRAME_HEADER_SIZE) == 0);
        consumed += FRAME_HEADER_SIZE + frame.header.length;
        FUZZ_CHECK(consumed <= fed);
        ++popped;
      }
      if (status == PROTOCOL_ERROR) {
        FUZZ_CHECK(expected.badHeader && expected.stopOffset == consumed);
        FUZZ_CHECK(consumed + FRAME_HEADER_SIZE <= fed);
        checkFailedStaysFailed(decoder);
        return;
      }
      FUZZ_CHECK(status == NOT_ENOUGH_DATA);
      // Nothing complete may be left behind: the next expected frame, or bad header, is not in.
      if (popped < expected.frames.size()) {
        FUZZ_CHECK(consumed + FRAME_HEADER_SIZE + expected.frames[popped].header.length > fed);
      } else if (expected.badHeader) {
        FUZZ_CHECK(consumed + FRAME_HEADER_SIZE > fed);
      }
    }
  }
  FUZZ_CHECK(fed == size);
  FUZZ_CHECK(popped == expected.frames.size());
  FUZZ_CHECK(decoder.pendingBytes() == size - consumed);
}

}  // namespace
}  // namespace ipcpoke

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ipcpoke;
  FuzzedDataProvider provider(data, size);
  std::vector<Chunk> chunks;
  size_t offset = 0;
  while (provider.remaining_bytes() > 0) {
    uint8_t pick = provider.ConsumeIntegral<uint8_t>();
    size_t wanted = pick == 0    ? provider.remaining_bytes()
                    : pick < 128 ? pick
                                 : (pick - 127) * 1024u;
    size_t length = std::min(wanted, provider.remaining_bytes());
    if (length == 0) break;
    provider.ConsumeBytes<uint8_t>(length);
    chunks.push_back(Chunk{offset, length});
    offset += length;
  }
  // ConsumeBytes hands out the front of the input in order, so the stream is data[0, offset).
  for (FrameRole role : ROLES) replay(role, data, offset, chunks);

  if (size >= FRAME_HEADER_SIZE) {
    FrameHeader header;
    if (decodeFrameHeader(data, &header) == OK) {
      uint8_t encoded[FRAME_HEADER_SIZE];
      encodeFrameHeader(header, encoded);
      FUZZ_CHECK(std::memcmp(encoded, data, FRAME_HEADER_SIZE) == 0);
    }
  }
  return 0;
}
