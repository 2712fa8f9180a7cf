#include "wire/connect_payload.h"

#include "wire/frame.h"
#include "wire/little_endian.h"

namespace ipcpoke {

void encodeConnectPayload(const ConnectPayload& payload, std::vector<uint8_t>* out) {
  size_t at = out->size();
  out->resize(at + CONNECT_PAYLOAD_SIZE);
  uint8_t* bytes = out->data() + at;
  storeLe32(bytes, static_cast<uint32_t>(payload.uid));
  storeLe32(bytes + 4, static_cast<uint32_t>(payload.gid));
  storeLe32(bytes + 8, static_cast<uint32_t>(payload.pid));
}

std::vector<uint8_t> encodeConnectFrame(uint32_t objectId, const ConnectPayload& payload) {
  // Room for the whole frame at once: one allocation per lookup, and a queued frame holds no
  // more than it sends.
  std::vector<uint8_t> bytes;
  bytes.reserve(FRAME_HEADER_SIZE + CONNECT_PAYLOAD_SIZE);
  bytes.resize(FRAME_HEADER_SIZE);
  encodeConnectPayload(payload, &bytes);
  FrameHeader header;
  header.kind = FRAME_CONNECT;
  header.arg = objectId;
  header.length = uint32_t(CONNECT_PAYLOAD_SIZE);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

status_t decodeConnectPayload(const uint8_t* data, size_t size, ConnectPayload* payload) {
  if (size != CONNECT_PAYLOAD_SIZE) return PROTOCOL_ERROR;
  payload->uid = static_cast<uid_t>(loadLe32(data));
  payload->gid = static_cast<gid_t>(loadLe32(data + 4));
  payload->pid = static_cast<pid_t>(loadLe32(data + 8));
  return OK;
}

}  // namespace ipcpoke
