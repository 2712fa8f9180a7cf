// CaptureWriter: pcapng blocks (section header, interface description, enhanced packet blocks)
// holding one ipcpoke capture packet each, the layout docs/capture.md describes: a link header
// naming the direction, the host and the caller, then the frame as it went on the connection,
// its payload cut at the snap length.
#include <cstring>
#include <string>

#include "ipcpoke/call_watch.h"
#include "ipcpoke/parcel.h"
#include "wire/event_payload.h"
#include "wire/frame.h"
#include "wire/little_endian.h"

namespace ipcpoke {
namespace {

constexpr uint32_t SECTION_HEADER_BLOCK = 0x0A0D0D0A;
constexpr uint32_t INTERFACE_BLOCK = 1;
constexpr uint32_t PACKET_BLOCK = 6;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr uint16_t OPTION_END = 0;
constexpr uint16_t IF_NAME = 2;
constexpr uint16_t IF_TSRESOL = 9;
constexpr uint8_t NANOSECONDS = 9;

constexpr uint8_t LINK_VERSION = 1;
constexpr uint8_t TO_SERVICE = 1;
constexpr uint8_t TO_CLIENT = 2;
constexpr uint8_t FROM_MANAGER = 3;
constexpr size_t LINK_FIXED = 24;

void put32(std::vector<uint8_t>* out, uint32_t value) {
  uint8_t bytes[4];
  storeLe32(bytes, value);
  out->insert(out->end(), bytes, bytes + 4);
}

void put16(std::vector<uint8_t>* out, uint16_t value) {
  uint8_t bytes[2];
  storeLe16(bytes, value);
  out->insert(out->end(), bytes, bytes + 2);
}

void pad4(std::vector<uint8_t>* out) {
  while (out->size() % 4 != 0) out->push_back(0);
}

// Closes a block begun at `start` (its type and a length word already there): pads it and
// writes its total length at both ends.
void endBlock(std::vector<uint8_t>* out, size_t start) {
  pad4(out);
  uint32_t length = static_cast<uint32_t>(out->size() - start + 4);
  put32(out, length);
  storeLe32(out->data() + start + 4, length);
}

void option(std::vector<uint8_t>* out, uint16_t code, const void* value, uint16_t length) {
  put16(out, code);
  put16(out, length);
  const uint8_t* bytes = static_cast<const uint8_t*>(value);
  out->insert(out->end(), bytes, bytes + length);
  pad4(out);
}

// A link header, then a frame whose payload is `captured` of `whole` bytes.
struct Packet {
  uint8_t direction = TO_SERVICE;
  uint32_t hostPid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  uint32_t dropped = 0;
  const String16* service = nullptr;  // null for none
  const String16* method = nullptr;
  FrameHeader frame;
  const uint8_t* payload = nullptr;
  size_t captured = 0;
};

void appendPacket(const Packet& packet, uint64_t timeNs, std::vector<uint8_t>* out) {
  Parcel names;
  if (packet.service != nullptr) {
    names.writeString16(*packet.service);
  } else {
    names.writeNullString16();
  }
  if (packet.method != nullptr) {
    names.writeString16(*packet.method);
  } else {
    names.writeNullString16();
  }
  size_t linkLength = LINK_FIXED + names.dataSize();
  size_t captured = linkLength + FRAME_HEADER_SIZE + packet.captured;
  size_t whole = linkLength + FRAME_HEADER_SIZE + packet.frame.length;

  size_t start = out->size();
  put32(out, PACKET_BLOCK);
  put32(out, 0);
  put32(out, 0);  // the one interface
  put32(out, static_cast<uint32_t>(timeNs >> 32));
  put32(out, static_cast<uint32_t>(timeNs));
  put32(out, static_cast<uint32_t>(captured));
  put32(out, static_cast<uint32_t>(whole));
  out->push_back(LINK_VERSION);
  out->push_back(packet.direction);
  put16(out, static_cast<uint16_t>(linkLength));
  put32(out, packet.hostPid);
  put32(out, packet.uid);
  put32(out, packet.gid);
  put32(out, static_cast<uint32_t>(packet.pid));
  put32(out, packet.dropped);
  out->insert(out->end(), names.data(), names.data() + names.dataSize());
  uint8_t header[FRAME_HEADER_SIZE];
  encodeFrameHeader(packet.frame, header);
  out->insert(out->end(), header, header + FRAME_HEADER_SIZE);
  if (packet.captured != 0)
    out->insert(out->end(), packet.payload, packet.payload + packet.captured);
  endBlock(out, start);
}

}  // namespace

void CaptureWriter::appendBegin(std::vector<uint8_t>* out) {
  size_t start = out->size();
  put32(out, SECTION_HEADER_BLOCK);
  put32(out, 0);
  put32(out, BYTE_ORDER_MAGIC);
  put16(out, 1);
  put16(out, 0);
  put32(out, 0xFFFFFFFF);  // section length unknown
  put32(out, 0xFFFFFFFF);
  endBlock(out, start);

  start = out->size();
  put32(out, INTERFACE_BLOCK);
  put32(out, 0);
  put16(out, CAPTURE_LINK_TYPE);
  put16(out, 0);
  put32(out, 0);  // no snap length of the link: each payload is cut at the watch's own
  const char name[] = "ipcpoke";
  option(out, IF_NAME, name, sizeof(name) - 1);
  option(out, IF_TSRESOL, &NANOSECONDS, 1);
  option(out, OPTION_END, nullptr, 0);
  endBlock(out, start);
}

void CaptureWriter::appendCall(const CallEvent& call, std::vector<uint8_t>* out) {
  uint64_t arrival = uint64_t(call.seconds) * 1000000000ull + uint64_t(call.nanoseconds);
  Packet packet;
  packet.hostPid = uint32_t(call.hostPid);
  packet.uid = call.uid;
  packet.gid = call.gid;
  packet.pid = call.pid;
  packet.dropped = call.droppedBefore;
  packet.service = &call.service;
  packet.method = call.hasMethod ? &call.method : nullptr;
  // An INTERFACE_QUERY went with arg 0 and the name; it is answered as the interface-name query.
  packet.frame.kind = call.interfaceQuery ? FRAME_INTERFACE_QUERY : FRAME_TRANSACTION;
  packet.frame.arg = call.interfaceQuery ? 0 : call.code;
  packet.frame.length = call.requestBytes;
  packet.payload = call.request.data();
  packet.captured = call.request.size();
  appendPacket(packet, arrival, out);

  packet.direction = TO_CLIENT;
  packet.dropped = 0;
  packet.frame.kind = static_cast<uint8_t>(packet.frame.kind | FRAME_REPLY_BIT);
  packet.frame.arg = static_cast<uint32_t>(call.status);
  packet.frame.length = call.replyBytes;
  packet.payload = call.reply.data();
  packet.captured = call.reply.size();
  appendPacket(packet, arrival + uint64_t(call.durationNs > 0 ? call.durationNs : 0), out);
}

void CaptureWriter::appendEvent(const ManagerEventRecord& event, std::vector<uint8_t>* out) {
  // The EVENT frame's payload as the manager sent it, by its one encoder.
  EventPayload fields;
  fields.seconds = uint32_t(event.seconds);
  fields.microseconds = event.microseconds;
  fields.uid = event.uid;
  fields.pid = event.pid;
  fields.status = event.status;
  fields.names = event.names;
  fields.hasName = event.hasName;
  if (event.hasName) fields.name = event.name;
  fields.hasReason = event.reason.size() != 0;
  if (fields.hasReason) fields.reason = event.reason;
  std::vector<uint8_t> payload;
  encodeEventPayload(fields, &payload);
  Packet packet;
  packet.direction = FROM_MANAGER;
  packet.uid = event.uid;
  packet.pid = event.pid;
  packet.frame.kind = FRAME_EVENT;
  packet.frame.arg = static_cast<uint32_t>(event.type);
  packet.frame.length = static_cast<uint32_t>(payload.size());
  packet.payload = payload.data();
  packet.captured = payload.size();
  uint64_t timeNs = uint64_t(event.seconds) * 1000000000ull + uint64_t(event.microseconds) * 1000;
  appendPacket(packet, timeNs, out);
}

}  // namespace ipcpoke
