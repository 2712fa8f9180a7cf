// Fuzzes the call command's argument loop over arbitrary words.
//
// Input: byte 0 is the separator the rest is split at (0 splits at NUL, as a real argv would be
// laid out); byte 1, when its top bit is set, fills the request up to (low seven bits * 4) bytes
// short of the size limit first, so the limit is met after a few words; the rest are the words.
// Each word is its own allocation, terminated, and writable, as main hands them over, so a read
// past any word's end is caught where it happens.
//
// The request is compared with a plain reading of the same words: the values the grammar calls
// for, each encoded on its own, appended until one no longer fits under the size limit, after
// which the request must be in error. `result`, `wantsUsage` and `cursor` must be what that
// reading expects, and argv may change only where an intent item was split (a terminating zero
// where a '=' or ',' was).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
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

using Bytes = std::vector<uint8_t>;

// What the argument loop should produce for the words, read without the tool's code.
struct ExpectedCall {
  std::vector<Bytes> values;  // each value's encoding, in order
  int cursor = 0;
  bool failed = false;
};

Bytes encodeInt32(int32_t value) {
  Parcel parcel;
  parcel.writeInt32(value);
  return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

Bytes encodeTextOrNull(const std::optional<std::string>& text) {
  if (!text) return encodeInt32(-1);
  Parcel parcel;
  parcel.writeString16(String16(text->c_str()));
  return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

// An item's key is its first run of characters other than '=', its value the next such run.
bool splitItem(const std::string& item, std::string* key, std::optional<std::string>* value) {
  size_t start = item.find_first_not_of('=');
  if (start == std::string::npos) return false;
  size_t end = std::min(item.find('=', start), item.size());
  *key = item.substr(start, end - start);
  value->reset();
  size_t valueStart = item.find_first_not_of('=', end);
  if (valueStart != std::string::npos) {
    size_t valueEnd = std::min(item.find('=', valueStart), item.size());
    *value = item.substr(valueStart, valueEnd - valueStart);
  }
  return true;
}

ExpectedCall expectCall(const std::vector<std::string>& words) {
  ExpectedCall expected;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    if (word == "i32" || word == "s16") {
      if (++i >= words.size()) {
        expected.failed = true;
        break;
      }
      expected.values.push_back(word == "i32" ? encodeInt32(atoi(words[i].c_str()))
                                              : encodeTextOrNull(words[i]));
      ++i;
    } else if (word == "null") {
      expected.values.push_back(Bytes(8, 0));
      ++i;
    } else if (word == "intent") {
      std::optional<std::string> action, data, type, component;
      int32_t launchFlags = 0;
      for (++i; i < words.size(); ++i) {
        std::string key;
        std::optional<std::string> value;
        if (!splitItem(words[i], &key, &value)) break;
        if (key == "action") action = value;
        if (key == "data") data = value;
        if (key == "type") type = value;
        if (key == "component") component = value;
        // A flags item without a value clears the flags.
        if (key == "launchFlags") launchFlags = value ? atoi(value->c_str()) : 0;
      }
      for (Bytes value : {encodeTextOrNull(action), encodeTextOrNull(data), encodeTextOrNull(type),
                          encodeInt32(launchFlags), encodeTextOrNull(component), encodeInt32(0),
                          encodeInt32(-1)}) {
        expected.values.push_back(std::move(value));
      }
    } else {
      expected.failed = true;
      break;
    }
  }
  expected.cursor = static_cast<int>(i);
  return expected;
}

// The request must hold `prefix` and then every expected value that fit; if one did not, the
// request must be in error and hold nothing of it or after it.
void checkRequest(const Parcel& request, const Bytes& prefix, const ExpectedCall& expected) {
  Bytes wanted = prefix;
  bool overflowed = false;
  for (const Bytes& value : expected.values) {
    if (value.size() > Parcel::MAX_SIZE - wanted.size()) {
      overflowed = true;
      break;
    }
    wanted.insert(wanted.end(), value.begin(), value.end());
  }
  FUZZ_CHECK(request.errorCheck() == (overflowed ? TOO_LARGE : OK));
  FUZZ_CHECK(request.dataSize() == wanted.size());
  FUZZ_CHECK(wanted.empty() || std::memcmp(request.data(), wanted.data(), wanted.size()) == 0);
}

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

  Bytes prefix(request.data(), request.data() + request.dataSize());
  std::vector<std::string> originals;
  // As C strings, the way the loop sees them: a word ends at its first NUL.
  for (const Word& word : words) originals.emplace_back(word.text.get());
  ExpectedCall expected = expectCall(originals);

  Invocation invocation(static_cast<int>(words.size()), argv.data());
  invocation.cursor = 0;
  writeArguments(invocation, &request, discardStream());

  FUZZ_CHECK(request.dataSize() <= Parcel::MAX_SIZE);
  FUZZ_CHECK(request.dataSize() % 4 == 0);
  checkRequest(request, prefix, expected);
  FUZZ_CHECK(invocation.cursor == expected.cursor);
  FUZZ_CHECK(invocation.result == (expected.failed ? EXIT_BAD_COMMAND : EXIT_OK));
  FUZZ_CHECK(invocation.wantsUsage == expected.failed);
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
