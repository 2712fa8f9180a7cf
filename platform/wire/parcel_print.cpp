// The human-readable rendering of a parcel: a hex dump of 16-byte lines.
//
// Lines are formatted into a stack buffer and handed to the stream a few kilobytes at a time;
// a 1 MiB parcel is 65,536 lines, so per-line writes would dominate.
#include <cstring>

#include "ipcpoke/parcel.h"
#include "ipcpoke/text_output.h"
#include "wire/little_endian.h"

namespace ipcpoke {
namespace {

constexpr size_t BYTES_PER_LINE = 16;
constexpr size_t HEX_COLUMN_WIDTH = 4 * 8 + 3;
// "  0x" offset ": " hex column " '" text "'\n"
constexpr size_t LINE_WIDTH = 4 + 8 + 2 + HEX_COLUMN_WIDTH + 2 + BYTES_PER_LINE + 2;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

char* putHex32(char* out, uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) *out++ = HEX_DIGITS[(value >> shift) & 0xF];
  return out;
}

char* putHexByte(char* out, uint8_t value) {
  *out++ = HEX_DIGITS[value >> 4];
  *out++ = HEX_DIGITS[value & 0xF];
  return out;
}

// Formats the line for `length` (1..16) bytes at `offset`; answers one past its last character.
char* formatLine(char* out, size_t offset, const uint8_t* bytes, size_t length) {
  *out++ = ' ';
  *out++ = ' ';
  *out++ = '0';
  *out++ = 'x';
  out = putHex32(out, static_cast<uint32_t>(offset));
  *out++ = ':';
  *out++ = ' ';
  char* column = out;
  for (size_t group = 0; group * 4 < length; ++group) {
    if (group > 0) *out++ = ' ';
    const uint8_t* word = bytes + group * 4;
    size_t inGroup = length - group * 4;
    if (inGroup >= 4) {
      out = putHex32(out, loadLe32(word));
    } else {
      for (size_t i = 0; i < inGroup; ++i) out = putHexByte(out, word[i]);
    }
  }
  size_t used = static_cast<size_t>(out - column);
  std::memset(out, ' ', HEX_COLUMN_WIDTH - used);
  out += HEX_COLUMN_WIDTH - used;
  *out++ = ' ';
  *out++ = '\'';
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = bytes[i];
    *out++ = (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
  }
  *out++ = '\'';
  *out++ = '\n';
  return out;
}

}  // namespace

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
  size_t size = dataSize();
  if (size == 0) {
    out.writeText("Parcel()", 8);
    return;
  }
  char chunk[64 * LINE_WIDTH];
  char* cursor = chunk;
  std::memcpy(cursor, "Parcel(\n", 8);
  cursor += 8;
  const uint8_t* bytes = data();
  for (size_t offset = 0; offset < size; offset += BYTES_PER_LINE) {
    if (static_cast<size_t>(chunk + sizeof(chunk) - cursor) < LINE_WIDTH) {
      out.writeText(chunk, static_cast<size_t>(cursor - chunk));
      cursor = chunk;
    }
    size_t length = size - offset < BYTES_PER_LINE ? size - offset : BYTES_PER_LINE;
    cursor = formatLine(cursor, offset, bytes + offset, length);
  }
  if (cursor == chunk + sizeof(chunk)) {
    out.writeText(chunk, sizeof(chunk));
    cursor = chunk;
  }
  *cursor++ = ')';
  out.writeText(chunk, static_cast<size_t>(cursor - chunk));
}

}  // namespace ipcpoke
