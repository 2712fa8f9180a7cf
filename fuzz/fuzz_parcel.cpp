// Fuzzes the parcel reader with arbitrary reply bytes and an arbitrary sequence of reads.
//
// Input: the last byte is a count k, the k bytes before it are operations, and everything in
// front of them is the parcel (so a seed is a parcel followed by its script). Each operation byte
// picks a read with its low three bits and gives it an argument in the high five.
//
// Every read is checked against an independent decoding of the same bytes: a read that succeeds
// must consume exactly one well-formed value and answer it, one that fails must leave the read
// position alone, and a well-formed value must be readable. Each value read is written into a
// fresh parcel, which must give back the same bytes (padding aside, which a writer always zeroes).
// The rendering is checked for its shape: a header, one line per 16 bytes, printable text only.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/text_output.h"

namespace ipcpoke {
namespace {

constexpr uint8_t OP_READ_INT32 = 0;
constexpr uint8_t OP_READ_INT32_VALUE = 1;
constexpr uint8_t OP_READ_STRING16 = 2;
constexpr uint8_t OP_READ_STRING16_VALUE = 3;
constexpr uint8_t OP_ENFORCE_INTERFACE = 4;
constexpr uint8_t OP_SET_POSITION = 5;
constexpr uint8_t OP_MOVE_POSITION = 6;
constexpr uint8_t OP_PRINT = 7;

uint32_t loadLe32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

size_t padTo4(size_t length) { return (length + 3) & ~size_t{3}; }

// What a String16 at `offset` should read as, decoded here without the parcel's code.
struct ExpectedString {
  bool wellFormed = false;   // length, units and terminator are all present and valid
  bool zeroPadding = false;  // and the padding is zero, as every writer leaves it
  bool isNull = false;
  size_t encodedSize = 0;
  std::u16string units;
};

ExpectedString expectString16(const uint8_t* data, size_t size, size_t offset) {
  ExpectedString expected;
  if (offset > size || size - offset < 4) return expected;
  int32_t length = static_cast<int32_t>(loadLe32(data + offset));
  if (length == -1) {
    expected.wellFormed = expected.zeroPadding = expected.isNull = true;
    expected.encodedSize = 4;
    return expected;
  }
  if (length < 0) return expected;
  size_t units = static_cast<size_t>(length);
  size_t avail = size - offset - 4;
  if (units > avail / 2) return expected;
  size_t body = padTo4((units + 1) * 2);
  if (body > avail) return expected;
  const uint8_t* in = data + offset + 4;
  if (in[2 * units] != 0 || in[2 * units + 1] != 0) return expected;
  expected.wellFormed = true;
  expected.zeroPadding = true;
  for (size_t i = (units + 1) * 2; i < body; ++i) expected.zeroPadding &= in[i] == 0;
  expected.encodedSize = 4 + body;
  expected.units.resize(units);
  for (size_t i = 0; i < units; ++i) {
    expected.units[i] = static_cast<char16_t>(in[2 * i] | in[2 * i + 1] << 8);
  }
  return expected;
}

// The bytes of a value read at `offset`, rewritten, must match the source with its padding zeroed.
void checkRewritten(const Parcel& rewritten, const uint8_t* source, size_t sourceSize,
                    size_t significant) {
  FUZZ_CHECK(rewritten.errorCheck() == OK);
  FUZZ_CHECK(rewritten.dataSize() == sourceSize);
  FUZZ_CHECK(std::memcmp(rewritten.data(), source, significant) == 0);
  for (size_t i = significant; i < sourceSize; ++i) FUZZ_CHECK(rewritten.data()[i] == 0);
}

void checkInt32Read(const Parcel& parcel, size_t before, status_t status, int32_t value) {
  const uint8_t* data = parcel.data();
  if (before + 4 > parcel.dataSize()) {
    FUZZ_CHECK(status == NOT_ENOUGH_DATA);
    FUZZ_CHECK(parcel.dataPosition() == before);
    return;
  }
  FUZZ_CHECK(status == OK);
  FUZZ_CHECK(parcel.dataPosition() == before + 4);
  FUZZ_CHECK(static_cast<uint32_t>(value) == loadLe32(data + before));
  Parcel rewritten;
  rewritten.writeInt32(value);
  checkRewritten(rewritten, data + before, 4, 4);
}

void checkString16Read(const Parcel& parcel, size_t before, status_t status, const String16* text,
                       bool isNull) {
  ExpectedString expected = expectString16(parcel.data(), parcel.dataSize(), before);
  if (status != OK) {
    FUZZ_CHECK(parcel.dataPosition() == before);
    FUZZ_CHECK(!(expected.wellFormed && expected.zeroPadding));
    return;
  }
  // The protocol's strictness: a String16 is read only with its terminator and padding zero.
  FUZZ_CHECK(expected.wellFormed && expected.zeroPadding);
  FUZZ_CHECK(parcel.dataPosition() == before + expected.encodedSize);
  FUZZ_CHECK(isNull == expected.isNull);
  if (text == nullptr) return;
  FUZZ_CHECK(text->view() == expected.units);
  Parcel rewritten;
  if (isNull) {
    rewritten.writeNullString16();
  } else {
    rewritten.writeString16(*text);
  }
  size_t significant = isNull ? 4 : 4 + (text->size() + 1) * 2;
  checkRewritten(rewritten, parcel.data() + before, expected.encodedSize, significant);
}

// A stream onto a memory file, so the rendering can be read back and judged.
struct RenderTarget {
  int fd = -1;
  TextOutput* out = nullptr;

  RenderTarget() {
    fd = memfd_create("fuzz_parcel", MFD_CLOEXEC);
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    out = new TextOutput(fd, false);
  }
};

RenderTarget& renderTarget() {
  static RenderTarget target;
  return target;
}

void checkPrint(const Parcel& parcel) {
  RenderTarget& target = renderTarget();
  ftruncate(target.fd, 0);
  lseek(target.fd, 0, SEEK_SET);
  size_t before = parcel.dataPosition();
  parcel.print(*target.out, 0);
  target.out->flush();
  FUZZ_CHECK(parcel.dataPosition() == before);

  off_t length = lseek(target.fd, 0, SEEK_END);
  if (length <= 0) return;  // /dev/null: nothing to read back
  std::string text(static_cast<size_t>(length), '\0');
  FUZZ_CHECK(pread(target.fd, text.data(), text.size(), 0) == length);
  if (parcel.dataSize() == 0) {
    FUZZ_CHECK(text == "Parcel()");
    return;
  }
  FUZZ_CHECK(text.rfind("Parcel(\n", 0) == 0);
  FUZZ_CHECK(text.back() == ')');
  size_t lines = 0;
  for (char c : text) {
    if (c == '\n') {
      ++lines;
    } else {
      FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
    }
  }
  FUZZ_CHECK(lines == 1 + (parcel.dataSize() + 15) / 16);
}

}  // namespace
}  // namespace ipcpoke

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ipcpoke;
  if (size == 0) return 0;
  size_t opCount = data[size - 1];
  if (opCount > size - 1) opCount = size - 1;
  size_t parcelSize = size - 1 - opCount;
  const uint8_t* ops = data + parcelSize;

  Parcel parcel;
  FUZZ_CHECK(parcel.setData(data, parcelSize) == OK);
  FUZZ_CHECK(parcel.dataSize() == parcelSize && parcel.dataPosition() == 0);
  FUZZ_CHECK(parcelSize == 0 || std::memcmp(parcel.data(), data, parcelSize) == 0);

  String16 lastName;
  for (size_t i = 0; i < opCount; ++i) {
    uint8_t op = ops[i] & 7;
    size_t argument = ops[i] >> 3;
    size_t before = parcel.dataPosition();
    switch (op) {
      case OP_READ_INT32: {
        int32_t value = 0;
        status_t status;
        if (argument & 1) {
          uint32_t raw = 0;
          status = parcel.readUint32(&raw);
          value = static_cast<int32_t>(raw);
        } else {
          status = parcel.readInt32(&value);
        }
        checkInt32Read(parcel, before, status, value);
        break;
      }
      case OP_READ_INT32_VALUE: {
        int32_t value = parcel.readInt32();
        bool read = parcel.dataPosition() != before;
        checkInt32Read(parcel, before, read ? OK : NOT_ENOUGH_DATA, value);
        if (!read) FUZZ_CHECK(value == 0);
        break;
      }
      case OP_READ_STRING16: {
        String16 text;
        bool isNull = false;
        status_t status = (argument & 1) ? parcel.readString16(nullptr, &isNull)
                                         : parcel.readString16(&text, &isNull);
        checkString16Read(parcel, before, status, (argument & 1) ? nullptr : &text, isNull);
        if (status == OK && !isNull && !(argument & 1)) lastName = text;
        break;
      }
      case OP_READ_STRING16_VALUE: {
        ExpectedString expected = expectString16(parcel.data(), parcel.dataSize(), before);
        String16 text = parcel.readString16();
        bool read = parcel.dataPosition() != before;
        checkString16Read(parcel, before, read ? OK : BAD_VALUE, read ? &text : nullptr,
                          expected.isNull);
        if (!read || expected.isNull) FUZZ_CHECK(text.isEmpty());
        break;
      }
      case OP_ENFORCE_INTERFACE: {
        // The name is the last string read, or a fixed one, so both outcomes are reachable.
        String16 name = (argument & 1) ? String16("ipcpoke.fuzz.IParcel") : lastName;
        ExpectedString expected = expectString16(parcel.data(), parcel.dataSize(), before);
        status_t status = parcel.enforceInterface(name);
        if (status == OK) {
          FUZZ_CHECK(expected.wellFormed && !expected.isNull && expected.units == name.view());
          FUZZ_CHECK(parcel.dataPosition() == before + expected.encodedSize);
        } else {
          FUZZ_CHECK(status == BAD_INTERFACE);
          FUZZ_CHECK(!(expected.wellFormed && expected.zeroPadding && !expected.isNull &&
                       expected.units == name.view()));
        }
        break;
      }
      case OP_SET_POSITION:
        parcel.setDataPosition(argument * 4);
        FUZZ_CHECK(parcel.dataPosition() == std::min(argument * 4, parcel.dataSize()));
        break;
      case OP_MOVE_POSITION: {
        // Moves by -16..+15 bytes; below zero wraps to a huge position, which must clamp.
        size_t target = before + argument - 16;
        parcel.setDataPosition(target);
        FUZZ_CHECK(parcel.dataPosition() == std::min(target, parcel.dataSize()));
        break;
      }
      case OP_PRINT:
        checkPrint(parcel);
        break;
    }
    FUZZ_CHECK(parcel.dataPosition() <= parcel.dataSize());
    FUZZ_CHECK(parcel.dataSize() == parcelSize);
  }
  return 0;
}
