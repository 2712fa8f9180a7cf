// UTF-8 to UTF-16 (String16 from text) and back (String8::fromUtf16, and the listing's
// toDisplayText), in bytes of UTF-8 per second, over plain ASCII names and over mixed text with
// two-, three- and four-byte sequences.
#include <benchmark/benchmark.h>

#include <string>

#include "ipcpoke/display_text.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace ipcpoke::bench {
namespace {

enum Sample : int64_t { ASCII = 0, MIXED = 1 };

// About 1 KiB of text of the given kind.
std::string sampleText(int64_t kind) {
  const char* piece =
      kind == ASCII ? "com.example.service.name-0123/" : "café-服务-\xF0\x9F\x98\x80-ü/";
  std::string text;
  while (text.size() < 1024) text += piece;
  return text;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  std::string text = sampleText(state.range(0));
  for (auto _ : state) {
    String16 units(text.data(), text.size());
    benchmark::DoNotOptimize(units.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetLabel(state.range(0) == ASCII ? "ascii" : "mixed");
}
BENCHMARK(BM_Utf8ToUtf16)->Arg(ASCII)->Arg(MIXED);

void BM_Utf16ToUtf8(benchmark::State& state) {
  std::string text = sampleText(state.range(0));
  String16 units(text.data(), text.size());
  for (auto _ : state) {
    String8 bytes = String8::fromUtf16(units);
    benchmark::DoNotOptimize(bytes.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetLabel(state.range(0) == ASCII ? "ascii" : "mixed");
}
BENCHMARK(BM_Utf16ToUtf8)->Arg(ASCII)->Arg(MIXED);

void BM_ToDisplayText(benchmark::State& state) {
  std::string text = sampleText(state.range(0));
  String16 units(text.data(), text.size());
  for (auto _ : state) {
    String8 bytes = toDisplayText(units);
    benchmark::DoNotOptimize(bytes.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetLabel(state.range(0) == ASCII ? "ascii" : "mixed");
}
BENCHMARK(BM_ToDisplayText)->Arg(ASCII)->Arg(MIXED);

}  // namespace
}  // namespace ipcpoke::bench
