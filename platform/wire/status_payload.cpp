#include "wire/status_payload.h"

#include "wire/frame.h"
#include "wire/little_endian.h"

namespace ipcpoke {

void encodeStatusPayload(const StatusPayload& status, std::vector<uint8_t>* out) {
  const uint32_t words[] = {static_cast<uint32_t>(status.pid),
                            status.uid,
                            status.uptimeSeconds,
                            status.connections,
                            status.names,
                            status.monitors,
                            status.maxConnections,
                            status.maxConnectionsPerUid,
                            status.maxQueuedBytes,
                            status.maxQueuedFds,
                            status.maxNamesPerConnection,
                            status.watches};
  size_t at = out->size();
  out->resize(at + sizeof(words));
  for (uint32_t word : words) {
    storeLe32(out->data() + at, word);
    at += 4;
  }
}

std::vector<uint8_t> encodeStatusReply(const StatusPayload& status) {
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  encodeStatusPayload(status, &bytes);
  FrameHeader header;
  header.kind = FRAME_STATUS_REPLY;
  header.arg = uint32_t(OK);
  header.length = uint32_t(bytes.size() - FRAME_HEADER_SIZE);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

status_t decodeStatusPayload(const uint8_t* data, size_t size, StatusPayload* status) {
  if (size < STATUS_PAYLOAD_BASE_SIZE) return PROTOCOL_ERROR;
  StatusPayload read;
  uint32_t* fields[] = {&read.uid,
                        &read.uptimeSeconds,
                        &read.connections,
                        &read.names,
                        &read.monitors,
                        &read.maxConnections,
                        &read.maxConnectionsPerUid,
                        &read.maxQueuedBytes,
                        &read.maxQueuedFds,
                        &read.maxNamesPerConnection};
  read.pid = static_cast<int32_t>(loadLe32(data));
  size_t at = 4;
  for (uint32_t* field : fields) {
    *field = loadLe32(data + at);
    at += 4;
  }
  read.hasWatches = size >= STATUS_PAYLOAD_WITH_WATCHES_SIZE;
  if (read.hasWatches) read.watches = loadLe32(data + at);
  *status = read;
  return OK;
}

}  // namespace ipcpoke
