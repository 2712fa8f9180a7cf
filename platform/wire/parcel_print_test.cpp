/*
 * Compares the text of Parcel::print() with exact expected dumps. render() sends the output
 * through a pipe, because TextOutput writes to a file descriptor, and returns it as a string;
 * parcelOf() supplies the raw bytes. Short parcels are checked against literals, and long ones
 * against a dump assembled from their lines printed one at a time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/text_output.h"

namespace ipcpoke {
namespace {

std::string render(const Parcel& parcel) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::string text;
  // A parcel this test prints fits the pipe, so writing all before reading cannot block.
  {
    TextOutput out(fds[1], false);
    parcel.print(out);
  }
  // The write end has to be closed before reading, or read() would wait for more data instead of
  // returning 0 at the end.
  close(fds[1]);
  char chunk[4096];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof(chunk))) > 0) text.append(chunk, size_t(got));
  close(fds[0]);
  return text;
}

Parcel parcelOf(const std::vector<uint8_t>& bytes) {
  Parcel parcel;
  parcel.setData(bytes.data(), bytes.size());
  return parcel;
}

TEST(ParcelPrintTest, Layouts) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // Four whole bytes print as one little-endian word, so 01 02 03 04 reads 04030201, while a
  // shorter last group prints in memory order, so 41 00 ff reads 4100ff. The hex column is padded
  // to 35 characters to keep the text aligned, and bytes outside 0x20 to 0x7e show as dots.
  const Case cases[] = {
      {"empty", {}, "Parcel()"},
      {"one byte",
       {0x41},
       "Parcel(\n"
       "  0x00000000: 41                                  'A'\n"
       ")"},
      {"ragged three",
       {0x41, 0x00, 0xff},
       "Parcel(\n"
       "  0x00000000: 4100ff                              'A..'\n"
       ")"},
      {"one word",
       {0x01, 0x02, 0x03, 0x04},
       "Parcel(\n"
       "  0x00000000: 04030201                            '....'\n"
       ")"},
      {"word and ragged",
       {'a', 'b', 'c', 'd', 0x10, 0x7e},
       "Parcel(\n"
       "  0x00000000: 64636261 107e                       'abcd.~'\n"
       ")"},
      {"exactly sixteen",
       {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
       "Parcel(\n"
       "  0x00000000: 33323130 37363534 62613938 66656463 '0123456789abcdef'\n"
       ")"},
      {"seventeen",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xab},
       "Parcel(\n"
       "  0x00000000: 03020100 07060504 0b0a0908 0f0e0d0c '................'\n"
       "  0x00000010: ab                                  '.'\n"
       ")"},
      {"non-printables",
       {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, '\'', '\n'},
       "Parcel(\n"
       "  0x00000000: 7f7e201f 0a27ff80                   '. ~...'.'\n"
       ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(parcelOf(c.bytes)), c.text) << c.what;
  }
}

TEST(ParcelPrintTest, TokenAndString) {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("demo.IEcho"));
  parcel.writeString16(String16("hi"));
  // The token takes 4 + 24 bytes: ten units and a terminator make 22, padded to 24. The second
  // string's length word therefore sits at 0x1c, the end of the second line.
  EXPECT_EQ(render(parcel),
            "Parcel(\n"
            "  0x00000000: 0000000a 00650064 006f006d 0049002e '....d.e.m.o...I.'\n"
            "  0x00000010: 00630045 006f0068 00000000 00000002 'E.c.h.o.........'\n"
            "  0x00000020: 00690068 00000000                   'h.i.....'\n"
            ")");
}

// Long parcels are formatted in chunks; each line must read as if printed alone.
TEST(ParcelPrintTest, LongParcelsMatchLineByLine) {
  // A chunk holds 64 lines of 69 characters, 4,416 in all, but the 8-character opening leaves room
  // for only 63. So 1008 bytes (63 lines) fit the first chunk, 1024 force a flush before the last
  // line, and 4100 cross several chunks.
  for (size_t size : {1008u, 1024u, 1025u, 1040u, 4100u}) {
    std::vector<uint8_t> bytes(size);
    // The step of 7 makes neighbouring lines differ, so a repeated or swapped line is noticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    std::string expected = "Parcel(\n";
    for (size_t offset = 0; offset < size; offset += 16) {
      size_t length = std::min<size_t>(16, size - offset);
      std::string alone =
          render(parcelOf({bytes.begin() + offset, bytes.begin() + offset + length}));
      // Drop "Parcel(\n" and ")"; put this line's offset in place of 00000000.
      std::string line = alone.substr(8, alone.size() - 9);
      char digits[32];
      snprintf(digits, sizeof(digits), "%08zx", offset);
      // The eight offset digits start at index 4, after two spaces and "0x".
      line.replace(4, 8, digits);
      expected += line;
    }
    expected += ")";
    EXPECT_EQ(render(parcelOf(bytes)), expected) << size;
  }
}

}  // namespace
}  // namespace ipcpoke
