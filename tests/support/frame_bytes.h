// The bytes a peer played by a test sends: whole frames, bare headers that promise a payload, the
// replies a manager or a service answers with, and the payloads they carry, built here once for
// every test (raw peers, fake managers, fake hosts, hostile service ends) over the wire layer's
// own frame encoder, so a test's frame is the same bytes the platform would write.
//
// Thread-safety: stateless.
#ifndef IPCPOKE_TESTS_SUPPORT_FRAME_BYTES_H_
#define IPCPOKE_TESTS_SUPPORT_FRAME_BYTES_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ipcpoke/status.h"

namespace ipcpoke::support {

// One whole frame: header and payload. `flags` is not zero only where a test shows that a frame
// with flags is refused.
std::vector<uint8_t> frameOf(uint8_t kind, uint32_t arg, const std::vector<uint8_t>& payload = {},
                             uint16_t flags = 0);
// A reply frame of `kind` with `status` in its arg, and `payload`.
std::vector<uint8_t> managerReply(uint8_t kind, status_t status,
                                  const std::vector<uint8_t>& payload = {});
// A frame header alone, declaring a payload of `length` bytes that need not follow (an oversized
// frame is refused on its header).
std::vector<uint8_t> frameHeaderOf(uint8_t kind, uint32_t length, uint32_t arg = 0);

// Frames (or parts of them) one after another, as a peer that pipelines them sends them.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts);

// A String16 as the parcel layout writes it, and the null one: the manager's names and the
// service's interface names.
std::vector<uint8_t> string16Payload(const std::u16string& text);
std::vector<uint8_t> nullString16Payload();
// The payload of a LIST_REPLY page holding `names`.
std::vector<uint8_t> listPage(const std::vector<std::u16string>& names, bool more = false);

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_FRAME_BYTES_H_
