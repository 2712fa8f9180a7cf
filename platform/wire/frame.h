// Frames: the unit every connection carries, and an incremental decoder for a byte stream of them.
//
// encodeFrameHeader/decodeFrameHeader are a symmetric pair over the 16-byte header described in
// docs/protocol.md. FrameDecoder accumulates bytes read from a socket and hands out whole frames;
// it validates each header the moment its 16 bytes are in, before reserving anything for the
// payload, so a peer cannot make it allocate more than the limit it was built with.
//
// Thread-safety: none; a decoder belongs to one connection.
#ifndef IPCPOKE_WIRE_FRAME_H_
#define IPCPOKE_WIRE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/status.h"

namespace ipcpoke {

constexpr uint32_t FRAME_MAGIC = 0x4B4F5049;  // "IPOK" in memory order
constexpr uint8_t FRAME_VERSION = 1;
constexpr size_t FRAME_HEADER_SIZE = 16;

// Payload limits, by the receiver's role.
constexpr size_t MAX_MANAGER_REQUEST = 4096;
constexpr size_t MAX_LIST_REPLY = 256 * 1024;
// A transaction or a reply carries one parcel, so it is bounded by what a parcel may hold.
constexpr size_t MAX_TRANSACTION_PAYLOAD = Parcel::MAX_SIZE;
// CONNECT carries the requesting client's identity, exactly this long: uid, gid, pid as int32.
constexpr size_t CONNECT_PAYLOAD_SIZE = 12;
// The most CONNECT frames one message may carry, with as many descriptors: the manager sends a
// hosting process every CONNECT that waits for it in one message, so the host takes them with one
// read and one wake-up instead of one each (the kernel ends a read at a message with descriptors).
constexpr size_t MAX_CONNECT_BATCH = 16;
// A LOOKUP_REPLY with status 0 names the process hosting the name, exactly this long: its pid and
// the number the manager gave its connection, as int32.
constexpr size_t LOOKUP_HOST_SIZE = 8;
// A STATUS_REPLY and an EVENT: a handful of numbers, and at most one name and one short text.
constexpr size_t MAX_STATUS_REPLY = 4096;
constexpr size_t MAX_EVENT = 4096;
// An INTERFACE_QUERY names one service: a String16 of at most MAX_NAME_UNITS units, with its
// length word, terminating zero unit and padding.
constexpr size_t MAX_INTERFACE_QUERY = (4 + 2 * (MAX_NAME_UNITS + 1) + 3) / 4 * 4;
// A WATCH_CONTROL that starts a watch: snap length, count and at most this many object ids.
constexpr size_t MAX_WATCH_CONTROL_IDS = 1000;
constexpr size_t MAX_WATCH_CONTROL = 8 + 4 * MAX_WATCH_CONTROL_IDS;

enum FrameKind : uint8_t {
  FRAME_LOOKUP = 1,
  FRAME_LIST = 2,
  FRAME_REGISTER = 3,
  FRAME_STATUS = 4,
  FRAME_LIST_OWNERS = 5,
  FRAME_WAIT = 6,
  FRAME_MONITOR = 7,
  FRAME_CONNECT = 8,
  FRAME_EVENT = 9,
  FRAME_WAIT_GONE = 10,
  FRAME_RELOAD = 11,            // read the policy and activation files again
  FRAME_POLICY = 12,            // the effective policy, or how it decides one name
  FRAME_LIST_ACTIVATABLE = 13,  // names an activation file provides
  FRAME_WATCH = 14,          // a watcher asks for calls (docs/protocol.md, Watching calls)
  FRAME_WATCH_CONTROL = 15,  // manager to host: start or stop a watch; host to manager: it takes them
  FRAME_TRANSACTION = 16,
  FRAME_INTERFACE_QUERY = 17,
  FRAME_REPLY_BIT = 0x80,
  FRAME_LOOKUP_REPLY = FRAME_LOOKUP | FRAME_REPLY_BIT,
  FRAME_LIST_REPLY = FRAME_LIST | FRAME_REPLY_BIT,
  FRAME_REGISTER_REPLY = FRAME_REGISTER | FRAME_REPLY_BIT,
  FRAME_STATUS_REPLY = FRAME_STATUS | FRAME_REPLY_BIT,
  FRAME_LIST_OWNERS_REPLY = FRAME_LIST_OWNERS | FRAME_REPLY_BIT,
  FRAME_WAIT_REPLY = FRAME_WAIT | FRAME_REPLY_BIT,
  FRAME_MONITOR_REPLY = FRAME_MONITOR | FRAME_REPLY_BIT,
  FRAME_WAIT_GONE_REPLY = FRAME_WAIT_GONE | FRAME_REPLY_BIT,
  FRAME_RELOAD_REPLY = FRAME_RELOAD | FRAME_REPLY_BIT,
  FRAME_POLICY_REPLY = FRAME_POLICY | FRAME_REPLY_BIT,
  FRAME_LIST_ACTIVATABLE_REPLY = FRAME_LIST_ACTIVATABLE | FRAME_REPLY_BIT,
  FRAME_WATCH_REPLY = FRAME_WATCH | FRAME_REPLY_BIT,
  FRAME_REPLY = FRAME_TRANSACTION | FRAME_REPLY_BIT,
  FRAME_INTERFACE_QUERY_REPLY = FRAME_INTERFACE_QUERY | FRAME_REPLY_BIT,
};

struct FrameHeader {
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint32_t arg = 0;
  uint32_t length = 0;
};

// Writes the 16 header bytes, magic and version included, to `out`.
void encodeFrameHeader(const FrameHeader& header, uint8_t out[FRAME_HEADER_SIZE]);
// Reads 16 header bytes. PROTOCOL_ERROR for a wrong magic or version; the kind and length are not
// judged here (see maxPayloadFor).
status_t decodeFrameHeader(const uint8_t in[FRAME_HEADER_SIZE], FrameHeader* header);

// Appends a whole frame (header and payload) to `out`.
void appendFrame(std::vector<uint8_t>* out, uint8_t kind, uint16_t flags, uint32_t arg,
                 const uint8_t* payload, size_t length);

// Which frames a receiver accepts, and how large.
enum class FrameRole {
  MANAGER,         // the manager reading a manager connection
  MANAGER_CLIENT,  // a client or service reading its manager connection
  SERVICE,         // a service reading a service connection
  CLIENT,          // a client reading a service connection
};

// The largest payload `role` accepts for `kind`, or -1 when it does not accept that kind at all.
long maxPayloadFor(FrameRole role, uint8_t kind);
// Whether `role` accepts a frame with this header's kind and payload length: within
// maxPayloadFor, and for the payloads of fixed layout exactly their size: CONNECT_PAYLOAD_SIZE
// for CONNECT, LOOKUP_HOST_SIZE for a LOOKUP_REPLY of status 0 and none for any other status.
bool acceptsPayload(FrameRole role, const FrameHeader& header);

struct Frame {
  FrameHeader header;
  std::vector<uint8_t> payload;
};

class FrameDecoder {
 public:
  explicit FrameDecoder(FrameRole role) : role_(role) {}

  // Where to put the next bytes read from the socket, and how many fit. Never more than what the
  // current frame still needs beyond what is buffered plus a small read-ahead for headers, so the
  // buffer stays bounded by the role's limits.
  uint8_t* writableSpace(size_t* capacity);
  // Records that `length` bytes were written into the space writableSpace() gave.
  void commit(size_t length);

  // Takes the next complete frame: OK with `frame` filled, NOT_ENOUGH_DATA when more bytes are
  // needed, PROTOCOL_ERROR for a header the role does not accept: a kind it does not take, a
  // length over its limit, or any flag set (the decoder then stays failed).
  status_t nextFrame(Frame* frame);

  // Bytes buffered and not yet taken by nextFrame(): part of a frame, or whole frames a caller has
  // not asked for yet (a daemon that holds a peer back leaves them there).
  size_t pendingBytes() const;
  // Memory the decoder holds for its buffer, read or not.
  size_t bufferCapacity() const { return bufferSize_; }

 private:
  // Makes the buffer `size` bytes, keeping the buffered bytes, which must fit.
  void resizeBuffer(size_t size);

  FrameRole role_;
  // Left uninitialised: only the bytes a read wrote are ever looked at, and a zero-filled buffer
  // would touch every page of it, which a one-shot client pays for in page faults.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_ = 0;
  size_t begin_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last valid byte
  bool failed_ = false;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_FRAME_H_
