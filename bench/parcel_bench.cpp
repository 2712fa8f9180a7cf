// Parcel writes and reads: bytes per second, and allocations per value once the parcel has grown.
//
// Each iteration empties or rewinds one parcel and moves a batch of values through it, which is
// how a transaction loop uses its parcels; a steady state that still allocates shows up as a
// non-zero allocs_per_value counter.
#include <benchmark/benchmark.h>

#include <vector>

#include "allocation_counter.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/string16.h"

namespace ipcpoke::bench {
namespace {

constexpr int VALUES_PER_BATCH = 256;
constexpr int STRINGS_PER_BATCH = 64;

void reportAllocations(benchmark::State& state, uint64_t before, int64_t valuesPerIteration) {
  double values = static_cast<double>(state.iterations()) * static_cast<double>(valuesPerIteration);
  state.counters["allocs_per_value"] =
      values > 0 ? static_cast<double>(allocationsOnThisThread() - before) / values : 0;
}

// Service-name-sized strings: longer than any small-string buffer, as most names are.
std::vector<String16> sampleStrings(size_t units) {
  std::vector<String16> strings;
  for (int i = 0; i < STRINGS_PER_BATCH; ++i) {
    std::string text = "svc." + std::to_string(i) + ".";
    while (text.size() < units) text.push_back(static_cast<char>('a' + text.size() % 26));
    strings.emplace_back(text.c_str());
  }
  return strings;
}

void BM_ParcelWriteInt32(benchmark::State& state) {
  Parcel parcel;
  uint64_t before = allocationsOnThisThread();
  for (auto _ : state) {
    parcel.freeData();
    for (int i = 0; i < VALUES_PER_BATCH; ++i) parcel.writeInt32(i);
    benchmark::DoNotOptimize(parcel.data());
  }
  state.SetBytesProcessed(state.iterations() * VALUES_PER_BATCH * 4);
  reportAllocations(state, before, VALUES_PER_BATCH);
}
BENCHMARK(BM_ParcelWriteInt32);

void BM_ParcelReadInt32(benchmark::State& state) {
  Parcel parcel;
  for (int i = 0; i < VALUES_PER_BATCH; ++i) parcel.writeInt32(i);
  uint64_t before = allocationsOnThisThread();
  for (auto _ : state) {
    parcel.setDataPosition(0);
    int32_t sum = 0;
    for (int i = 0; i < VALUES_PER_BATCH; ++i) {
      int32_t value;
      parcel.readInt32(&value);
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * VALUES_PER_BATCH * 4);
  reportAllocations(state, before, VALUES_PER_BATCH);
}
BENCHMARK(BM_ParcelReadInt32);

void BM_ParcelWriteString16(benchmark::State& state) {
  std::vector<String16> strings = sampleStrings(static_cast<size_t>(state.range(0)));
  Parcel parcel;
  uint64_t before = allocationsOnThisThread();
  for (auto _ : state) {
    parcel.freeData();
    for (const String16& text : strings) parcel.writeString16(text);
    benchmark::DoNotOptimize(parcel.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(parcel.dataSize()));
  reportAllocations(state, before, STRINGS_PER_BATCH);
}
BENCHMARK(BM_ParcelWriteString16)->Arg(16)->Arg(64);

// Reads into one String16 the loop keeps, as a reader that reuses its buffer would.
void BM_ParcelReadString16(benchmark::State& state) {
  std::vector<String16> strings = sampleStrings(static_cast<size_t>(state.range(0)));
  Parcel parcel;
  for (const String16& text : strings) parcel.writeString16(text);
  String16 text;
  uint64_t before = allocationsOnThisThread();
  for (auto _ : state) {
    parcel.setDataPosition(0);
    for (int i = 0; i < STRINGS_PER_BATCH; ++i) parcel.readString16(&text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(parcel.dataSize()));
  reportAllocations(state, before, STRINGS_PER_BATCH);
}
BENCHMARK(BM_ParcelReadString16)->Arg(16)->Arg(64);

// Reads each string as a fresh value, as the listing and the interface query do: one allocation
// per string is the floor here, since the value owns its units.
void BM_ParcelReadString16Value(benchmark::State& state) {
  std::vector<String16> strings = sampleStrings(static_cast<size_t>(state.range(0)));
  Parcel parcel;
  for (const String16& text : strings) parcel.writeString16(text);
  uint64_t before = allocationsOnThisThread();
  for (auto _ : state) {
    parcel.setDataPosition(0);
    for (int i = 0; i < STRINGS_PER_BATCH; ++i) {
      String16 text = parcel.readString16();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(parcel.dataSize()));
  reportAllocations(state, before, STRINGS_PER_BATCH);
}
BENCHMARK(BM_ParcelReadString16Value)->Arg(16)->Arg(64);

}  // namespace
}  // namespace ipcpoke::bench
