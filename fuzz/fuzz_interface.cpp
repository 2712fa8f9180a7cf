// Fuzzes the interface library with what reaches it from outside: definition text a service
// publishes, reply bytes a service sends, and argument words a user types.
//
// Input: the part before the first zero byte is definition text; if it does not parse, a fixed
// definition of every type is used instead, so the rest of the input still reaches the decoders.
// The part after it is a reply, read as the reply of every method of the definition, and, split at
// line feeds, the argument words of every method.
//
// Invariants: a parse error points inside the text; a reply read whole writes back to a parcel
// that reads to the same values (their renderings are compared, padding being the writer's own);
// the text rendering holds no control character but the line feed that ends each result, and
// the JSON rendering none at all; parsed words always write a request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "ipcpoke/interface_definition.h"
#include "ipcpoke/interface_values.h"
#include "ipcpoke/parcel.h"

namespace ipcpoke {
namespace {

constexpr const char* EVERY_TYPE = R"(interface fuzz.IAll;
struct Inner { flag: bool; tags: string?[]; raw: bytes; }
struct Outer { id: int64; inner: Inner; list: Inner[]; none: binder; real: double; }
scalars(a: int32, b: uint32, c: int64, d: bool, e: double) -> (r: int32, s: uint32, t: int64, u: bool, v: double) = 1;
texts(a: string, b: string?, c: string[][]) -> (r: string, s: string?, t: string[][]) = 2;
nested(a: Outer, b: bytes, c: binder) -> (r: Outer[], s: bytes, t: binder) = 3;
)";

void checkRendering(const std::string& text, bool lineFeedsAllowed) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 || (lineFeedsAllowed && byte == '\n'));
    FUZZ_CHECK(byte != 0x7F);
  }
}

void fuzzReply(const InterfaceDefinition& definition, const MethodDefinition& method,
               const uint8_t* bytes, size_t size) {
  Parcel reply;
  if (reply.setData(bytes, size) != OK) return;
  std::vector<InterfaceValue> results;
  status_t status = readReply(definition, method, reply, &results);
  FUZZ_CHECK(status == OK || status == NOT_ENOUGH_DATA || status == BAD_VALUE);
  if (status != OK) return;
  std::string text = formatResultsText(definition, method, results);
  std::string json = formatResultsJson(definition, method, results);
  checkRendering(text, true);
  checkRendering(json.substr(0, json.size() - 1), false);
  Parcel again;
  for (size_t i = 0; i < results.size(); ++i) {
    FUZZ_CHECK(writeValue(definition, method.results[i].type, results[i], &again) == OK);
  }
  std::vector<InterfaceValue> reread;
  FUZZ_CHECK(readReply(definition, method, again, &reread) == OK);
  FUZZ_CHECK(formatResultsJson(definition, method, reread) == json);
}

void fuzzWords(const InterfaceDefinition& definition, const MethodDefinition& method,
               const std::vector<std::string>& words) {
  std::vector<InterfaceValue> values;
  ArgumentError error;
  if (parseArgumentWords(definition, method, words, &values, &error) != OK) {
    FUZZ_CHECK(!error.message.empty());
    return;
  }
  Parcel request;
  status_t status = writeRequest(definition, method, values, &request);
  FUZZ_CHECK(status == OK || status == TOO_LARGE);
}

}  // namespace
}  // namespace ipcpoke

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ipcpoke;
  size_t split = 0;
  while (split < size && data[split] != 0) ++split;
  std::string_view text(reinterpret_cast<const char*>(data), split);
  InterfaceDefinition definition;
  DefinitionError error;
  if (parseInterfaceDefinition(text, "fuzz.ipi", &definition, &error) != OK) {
    FUZZ_CHECK(error.position.line >= 1 && error.position.column >= 1);
    FUZZ_CHECK(!error.message.empty());
    FUZZ_CHECK(parseInterfaceDefinition(EVERY_TYPE, "every.ipi", &definition, nullptr) == OK);
  }
  const uint8_t* rest = split < size ? data + split + 1 : data + size;
  size_t restSize = static_cast<size_t>(data + size - rest);
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < restSize; ++i) {
    if (rest[i] == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(rest[i]);
    }
  }
  words.push_back(word);
  for (const MethodDefinition& method : definition.methods) {
    fuzzReply(definition, method, rest, restSize);
    fuzzWords(definition, method, words);
  }
  return 0;
}
