// Fuzzes the call command's argument loop over arbitrary words.
//
// Input: byte 0 is the separator the rest is split at (0 splits at NUL, as a real argv would be
// laid out); byte 1, when its top bit is set, fills the request up to (low seven bits * 4) bytes
// short of the size limit first, so the limit is met after a few words; the rest are the words.
// Each word is its own allocation, terminated, and writable, as main hands them over, so a read
// past any word's end is caught where it happens.
//
// The loop must leave the request within the size limit or in error, report through `result`,
// `wantsUsage` and `cursor` consistently, and change argv only by putting terminating zeros where
// an intent item was split.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "invocation.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/text_output.h"
#include "request_builder.h"

namespace ipcpoke {
namespace {

TextOutput& discardStream() {
  static TextOutput* stream = new TextOutput(open("/dev/null", O_WRONLY | O_CLOEXEC), false);
  return *stream;
}

struct Word {
  std::unique_ptr<char[]> text;
  std::vector<char> original;
};

}  // namespace
}  // namespace ipcpoke

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ipcpoke;
  if (size < 2) return 0;
  char separator = static_cast<char>(data[0]);
  uint8_t fill = data[1];
  const char* rest = reinterpret_cast<const char*>(data + 2);
  size_t restSize = size - 2;

  std::vector<Word> words;
  if (restSize > 0) {
    size_t start = 0;
    for (size_t i = 0; i <= restSize; ++i) {
      if (i < restSize && rest[i] != separator) continue;
      Word word;
      word.original.assign(rest + start, rest + i);
      word.text = std::make_unique<char[]>(i - start + 1);
      std::memcpy(word.text.get(), rest + start, i - start);
      word.text[i - start] = '\0';
      words.push_back(std::move(word));
      start = i + 1;
    }
  }
  std::vector<char*> argv;
  for (Word& word : words) argv.push_back(word.text.get());
  argv.push_back(nullptr);
  std::vector<char*> argvBefore = argv;

  Parcel request;
  if (fill & 0x80) {
    static const std::vector<uint8_t> zeros(Parcel::MAX_SIZE);
    size_t prefill = Parcel::MAX_SIZE - (fill & 0x7F) * 4u;
    FUZZ_CHECK(request.writeBytes(zeros.data(), prefill) == OK);
  } else {
    request.writeInterfaceToken(String16("ipcpoke.fuzz.ICall"));
  }

  Invocation invocation(static_cast<int>(words.size()), argv.data());
  invocation.cursor = 0;
  writeArguments(invocation, &request, discardStream());

  FUZZ_CHECK(request.dataSize() <= Parcel::MAX_SIZE);
  FUZZ_CHECK(request.errorCheck() == OK || request.errorCheck() == TOO_LARGE);
  FUZZ_CHECK(request.dataSize() % 4 == 0);
  FUZZ_CHECK(invocation.cursor >= 0 && invocation.cursor <= invocation.argc);
  if (invocation.result == EXIT_OK) {
    FUZZ_CHECK(!invocation.wantsUsage);
    FUZZ_CHECK(invocation.cursor == invocation.argc);
  } else {
    FUZZ_CHECK(invocation.result == EXIT_BAD_COMMAND);
    FUZZ_CHECK(invocation.wantsUsage);
  }
  FUZZ_CHECK(argv == argvBefore);
  for (const Word& word : words) {
    for (size_t i = 0; i < word.original.size(); ++i) {
      char now = word.text[i];
      char was = word.original[i];
      FUZZ_CHECK(now == was || (now == '\0' && (was == '=' || was == ',')));
    }
    FUZZ_CHECK(word.text[word.original.size()] == '\0');
  }
  return 0;
}
