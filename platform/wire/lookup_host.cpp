#include "wire/lookup_host.h"

#include "wire/frame.h"
#include "wire/little_endian.h"

namespace ipcpoke {

void encodeLookupHost(const LookupHost& host, std::vector<uint8_t>* out) {
  size_t at = out->size();
  out->resize(at + LOOKUP_HOST_SIZE);
  storeLe32(out->data() + at, static_cast<uint32_t>(host.pid));
  storeLe32(out->data() + at + 4, host.connection);
}

std::vector<uint8_t> encodeFoundLookupReply(const LookupHost& host) {
  // Room for the whole frame at once: one allocation per lookup, and a queued frame holds no
  // more than it sends.
  std::vector<uint8_t> bytes;
  bytes.reserve(FRAME_HEADER_SIZE + LOOKUP_HOST_SIZE);
  bytes.resize(FRAME_HEADER_SIZE);
  encodeLookupHost(host, &bytes);
  FrameHeader header;
  header.kind = FRAME_LOOKUP_REPLY;
  header.arg = uint32_t(OK);
  header.length = uint32_t(LOOKUP_HOST_SIZE);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

status_t decodeLookupHost(const uint8_t* data, size_t size, LookupHost* host) {
  if (size != LOOKUP_HOST_SIZE) return PROTOCOL_ERROR;
  host->pid = static_cast<int32_t>(loadLe32(data));
  host->connection = loadLe32(data + 4);
  return OK;
}

}  // namespace ipcpoke
