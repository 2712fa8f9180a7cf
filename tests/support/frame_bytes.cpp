/*
 * Builds wire bytes for peers that tests play. Payload helpers write into a Parcel and copy its
 * bytes out, and frameOf() puts a header in front of such a payload through the wire layer's
 * encoder. The results are plain vectors that joined() can chain into one send.
 */
#include "support/frame_bytes.h"

#include "ipcpoke/parcel.h"
#include "wire/frame.h"

namespace ipcpoke::support {
namespace {

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

}  // namespace

std::vector<uint8_t> frameOf(uint8_t kind, uint32_t arg, const std::vector<uint8_t>& payload,
                             uint16_t flags) {
  std::vector<uint8_t> bytes;
  appendFrame(&bytes, kind, flags, arg, payload.data(), payload.size());
  return bytes;
}

std::vector<uint8_t> managerReply(uint8_t kind, status_t status,
                                  const std::vector<uint8_t>& payload) {
  // The status travels as its unsigned 32-bit pattern, so -32 goes out as 0xFFFFFFE0.
  return frameOf(kind, static_cast<uint32_t>(status), payload);
}

std::vector<uint8_t> frameHeaderOf(uint8_t kind, uint32_t length, uint32_t arg) {
  FrameHeader header;
  header.kind = kind;
  header.arg = arg;
  header.length = length;
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<uint8_t> string16Payload(const std::u16string& text) {
  Parcel parcel;
  parcel.writeString16(text.data(), text.size());
  return bytesOf(parcel);
}

std::vector<uint8_t> nullString16Payload() {
  Parcel parcel;
  parcel.writeNullString16();
  return bytesOf(parcel);
}

// The layout is an int32 continuation flag, an int32 count, then the names in the order given:
// {u"a", u"b"} with `more` false writes 0, 2, "a", "b".
std::vector<uint8_t> listPage(const std::vector<std::u16string>& names, bool more) {
  Parcel page;
  page.writeInt32(more ? 1 : 0);
  page.writeInt32(static_cast<int32_t>(names.size()));
  for (const std::u16string& name : names) page.writeString16(name.data(), name.size());
  return bytesOf(page);
}

}  // namespace ipcpoke::support
