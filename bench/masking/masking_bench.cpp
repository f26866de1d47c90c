// Time of masking one word from outside (a launch argument, a relay post) as its length grows
// from 8 KiB to 1 MiB, for the shapes that make a rescanning masker slow, against one round of
// percent-decoding of the same word. Masking is linear when its bytes per second stay level
// across lengths; the "per_decode" counter is its time as a multiple of the decoding round's.
//   bench_masking [Google Benchmark flags, e.g. --benchmark_filter=redact_word]
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/logsafe.h"
#include "util/percent.h"

namespace {

// `unit` repeated up to `size` bytes, then `tail`.
std::string repeated(const std::string& head, const std::string& unit, std::size_t size, const std::string& tail) {
  std::string word = head;
  while (word.size() + unit.size() + tail.size() <= size) word += unit;
  return word + tail;
}

// The shapes, by name: each is a word of about `size` bytes.
std::string shape(int which, std::size_t size) {
  switch (which) {
    case 0:  // a name=value start at every fifth byte, the value running to the end
      return repeated("", "code=", size, "");
    case 1:  // an escaped percent sign encoded again and again before a name
      return repeated("%", "25", size, "code=x");
    case 2:  // escapes to decode in every round, names in between
      return repeated("zentu://app-open?", "oid%3D%2525", size, "");
    case 3:  // quoted keys whose values never close
      return repeated("", "{\"code\": \"a ", size, "");
    case 4:  // an ordinary return with one long value
      return "zentu://app-open?oid=" + std::string(size, 'a') + "&resetPassCode=x";
    default:
      return {};
  }
}

const char* const kShapeNames[] = {"code=code=", "%2525..code=", "oid%3D%2525", "\"code\": \"a", "long value"};

double decode_seconds(const std::string& word) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  util::percent::decode_pieces(word, [&](const util::percent::Piece& piece) { bytes += piece.byte != 0; });
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <std::string (*Mask)(const std::string&)>
void run(benchmark::State& state) {
  const std::string word = shape(static_cast<int>(state.range(1)), static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(1)]);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Mask(word));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * word.size()));
  double decoding = 0;
  for (int i = 0; i < 5; ++i) decoding += decode_seconds(word);
  state.counters["per_decode"] = seconds / static_cast<double>(state.iterations()) / (decoding / 5);
}

void sizes_and_shapes(benchmark::internal::Benchmark* b) {
  for (int which = 0; which < 5; ++which) {
    for (std::int64_t size : {8 << 10, 64 << 10, 128 << 10, 1 << 20}) b->Args({size, which});
  }
  b->Unit(benchmark::kMillisecond);
}

void redact_word(benchmark::State& state) { run<core::logsafe::redact_word>(state); }
void redact_decoded_url(benchmark::State& state) { run<core::logsafe::redact_decoded_url>(state); }
void redact(benchmark::State& state) { run<core::logsafe::redact>(state); }

BENCHMARK(redact_word)->Apply(sizes_and_shapes);
BENCHMARK(redact_decoded_url)->Apply(sizes_and_shapes);
BENCHMARK(redact)->Apply(sizes_and_shapes);

}  // namespace

BENCHMARK_MAIN();
