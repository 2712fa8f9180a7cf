// Frame headers and the incremental frame decoder.
//
// The decoder keeps one buffer per connection. Its size is bounded by the largest frame the role
// accepts (rounded up to a page) or the small read-ahead, whichever is larger: a header is judged
// the moment its 16 bytes are in, and only an accepted header lets the buffer grow to hold its
// payload. Consumed bytes are dropped by moving the unread tail to the front before the next
// read, so a long-lived connection reuses the same memory.
#include "wire/frame.h"

#include <cstring>
#include <utility>

#include "wire/little_endian.h"

namespace ipcpoke {
namespace {

// Room offered for reading while no header is pending: several small frames per read.
constexpr size_t READ_AHEAD = 16 * 1024;
constexpr size_t GROWTH_ROUNDING = 4096;
// An emptied buffer larger than this is given back, so one big frame doesn't pin its memory.
constexpr size_t RETAINED_SIZE = 64 * 1024;

// Decodes and judges a header for `role`: OK only for a frame the role accepts at that length.
status_t acceptHeader(FrameRole role, const uint8_t* in, FrameHeader* header) {
  status_t status = decodeFrameHeader(in, header);
  if (status != OK) return status;
  // No flag is defined in this version of the protocol; one set means a peer this receiver does
  // not understand.
  if (header->flags != 0) return PROTOCOL_ERROR;
  return acceptsPayload(role, *header) ? OK : PROTOCOL_ERROR;
}

}  // namespace

void encodeFrameHeader(const FrameHeader& header, uint8_t out[FRAME_HEADER_SIZE]) {
  storeLe32(out, FRAME_MAGIC);
  out[4] = FRAME_VERSION;
  out[5] = header.kind;
  storeLe16(out + 6, header.flags);
  storeLe32(out + 8, header.arg);
  storeLe32(out + 12, header.length);
}

status_t decodeFrameHeader(const uint8_t in[FRAME_HEADER_SIZE], FrameHeader* header) {
  if (loadLe32(in) != FRAME_MAGIC || in[4] != FRAME_VERSION) return PROTOCOL_ERROR;
  header->kind = in[5];
  header->flags = loadLe16(in + 6);
  header->arg = loadLe32(in + 8);
  header->length = loadLe32(in + 12);
  return OK;
}

void appendFrame(std::vector<uint8_t>* out, uint8_t kind, uint16_t flags, uint32_t arg,
                 const uint8_t* payload, size_t length) {
  FrameHeader header;
  header.kind = kind;
  header.flags = flags;
  header.arg = arg;
  header.length = static_cast<uint32_t>(length);
  size_t old = out->size();
  out->resize(old + FRAME_HEADER_SIZE + length);
  encodeFrameHeader(header, out->data() + old);
  if (length > 0) std::memcpy(out->data() + old + FRAME_HEADER_SIZE, payload, length);
}

long maxPayloadFor(FrameRole role, uint8_t kind) {
  switch (role) {
    case FrameRole::MANAGER:
      switch (kind) {
        case FRAME_LOOKUP:
        case FRAME_LIST:
        case FRAME_REGISTER:
        case FRAME_LIST_OWNERS:
        case FRAME_WAIT:
        case FRAME_WAIT_GONE:
        case FRAME_POLICY:
        case FRAME_LIST_ACTIVATABLE:
        case FRAME_WATCH:
          return MAX_MANAGER_REQUEST;
        case FRAME_STATUS:
        case FRAME_MONITOR:
        case FRAME_RELOAD:
        case FRAME_WATCH_CONTROL:
          return 0;
      }
      break;
    case FrameRole::MANAGER_CLIENT:
      switch (kind) {
        case FRAME_LOOKUP_REPLY:
          return LOOKUP_HOST_SIZE;
        case FRAME_REGISTER_REPLY:
        case FRAME_WAIT_REPLY:
        case FRAME_WAIT_GONE_REPLY:
        case FRAME_MONITOR_REPLY:
        case FRAME_WATCH_REPLY:
          return 0;
        case FRAME_WATCH_CONTROL:
          return MAX_WATCH_CONTROL;
        case FRAME_CONNECT:
          return CONNECT_PAYLOAD_SIZE;
        case FRAME_LIST_REPLY:
        case FRAME_LIST_OWNERS_REPLY:
        case FRAME_LIST_ACTIVATABLE_REPLY:
        case FRAME_RELOAD_REPLY:
        case FRAME_POLICY_REPLY:
          return MAX_LIST_REPLY;
        case FRAME_STATUS_REPLY:
          return MAX_STATUS_REPLY;
        case FRAME_EVENT:
          return MAX_EVENT;
      }
      break;
    case FrameRole::SERVICE:
      if (kind == FRAME_TRANSACTION) return MAX_TRANSACTION_PAYLOAD;
      if (kind == FRAME_INTERFACE_QUERY) return MAX_INTERFACE_QUERY;
      break;
    case FrameRole::CLIENT:
      if (kind == FRAME_REPLY || kind == FRAME_INTERFACE_QUERY_REPLY) {
        return MAX_TRANSACTION_PAYLOAD;
      }
      break;
  }
  return -1;
}

bool acceptsPayload(FrameRole role, const FrameHeader& header) {
  long limit = maxPayloadFor(role, header.kind);
  if (limit < 0 || header.length > static_cast<unsigned long>(limit)) return false;
  // A CONNECT without the whole identity names no caller; a found name comes with its host.
  if (header.kind == FRAME_CONNECT) return header.length == CONNECT_PAYLOAD_SIZE;
  if (header.kind == FRAME_LOOKUP_REPLY && role == FrameRole::MANAGER_CLIENT) {
    return header.length == (header.arg == 0 ? LOOKUP_HOST_SIZE : 0);
  }
  return true;
}

uint8_t* FrameDecoder::writableSpace(size_t* capacity) {
  *capacity = 0;
  if (failed_) return nullptr;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  size_t wanted = READ_AHEAD;
  if (end_ >= FRAME_HEADER_SIZE) {
    // commit() has already judged this header, so its length is within the role's limit.
    FrameHeader header;
    if (acceptHeader(role_, buffer_.get(), &header) != OK) {
      failed_ = true;
      return nullptr;
    }
    size_t frameSize = FRAME_HEADER_SIZE + header.length;
    if (frameSize > wanted) wanted = frameSize;
  }
  if (bufferSize_ < wanted) {
    resizeBuffer((wanted + GROWTH_ROUNDING - 1) / GROWTH_ROUNDING * GROWTH_ROUNDING);
  }
  *capacity = bufferSize_ - end_;
  return buffer_.get() + end_;
}

void FrameDecoder::commit(size_t length) {
  if (failed_) return;
  size_t room = bufferSize_ - end_;
  end_ += length < room ? length : room;
  if (end_ - begin_ >= FRAME_HEADER_SIZE) {
    FrameHeader header;
    if (acceptHeader(role_, buffer_.get() + begin_, &header) != OK) failed_ = true;
  }
}

status_t FrameDecoder::nextFrame(Frame* frame) {
  if (failed_) return PROTOCOL_ERROR;
  size_t pending = end_ - begin_;
  if (pending < FRAME_HEADER_SIZE) return NOT_ENOUGH_DATA;
  const uint8_t* start = buffer_.get() + begin_;
  FrameHeader header;
  if (acceptHeader(role_, start, &header) != OK) {
    failed_ = true;
    return PROTOCOL_ERROR;
  }
  size_t frameSize = FRAME_HEADER_SIZE + header.length;
  if (pending < frameSize) return NOT_ENOUGH_DATA;
  frame->header = header;
  // assign() keeps the payload vector's capacity, so a reused Frame stops allocating.
  frame->payload.assign(start + FRAME_HEADER_SIZE, start + frameSize);
  begin_ += frameSize;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (bufferSize_ > RETAINED_SIZE) resizeBuffer(READ_AHEAD);
  }
  return OK;
}

size_t FrameDecoder::pendingBytes() const { return end_ - begin_; }

void FrameDecoder::resizeBuffer(size_t size) {
  std::unique_ptr<uint8_t[]> resized(new uint8_t[size]);
  if (end_ > 0) std::memcpy(resized.get(), buffer_.get(), end_);
  buffer_ = std::move(resized);
  bufferSize_ = size;
}

}  // namespace ipcpoke
