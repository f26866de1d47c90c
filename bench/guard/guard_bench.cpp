// The path guard down a chain of nested folders, as a drive may hold one: the recursive listing
// guards every folder on its way and every file, so the time per level shows whether one check
// costs more than its path's length. Depth 1,000 against depth 200 (5 times the levels): about 25
// times the time when each check costs the length of its path (the sum over the levels), and
// about 125 times when it costs the square of it.
//   bench_guard [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/storage/drives.h"

namespace {

namespace sfs = std::filesystem;

// A drive folder holding the chain d/d/.../d of `depth` folders with one file at the bottom.
class Chain {
 public:
  explicit Chain(int depth) {
    std::string tmpl = (sfs::temp_directory_path() / "zentu-guard-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    sfs::path at = root_;
    for (int i = 0; i < depth; ++i) at /= "d";
    sfs::create_directories(at);
    std::ofstream(at / "clip.mp4") << "x";
  }
  ~Chain() {
    std::error_code ignored;
    sfs::remove_all(root_, ignored);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void BM_ListingDownANestedChain(benchmark::State& state) {
  const Chain chain(static_cast<int>(state.range(0)));
  const std::vector<std::string> roots = {chain.root()};
  for (auto _ : state) {
    const auto items = core::storage::drives::list_all_files(chain.root(), roots);
    if (items.size() != 1) state.SkipWithError("the file at the bottom of the chain was not listed");
    benchmark::DoNotOptimize(items);
  }
  state.counters["levels"] = static_cast<double>(state.range(0));
  state.counters["per_level"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListingDownANestedChain)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// One check of the file at the bottom, the cost the listing pays once per file and folder.
void BM_GuardOfTheDeepestFile(benchmark::State& state) {
  const Chain chain(static_cast<int>(state.range(0)));
  const std::vector<std::string> roots = {chain.root()};
  std::string path = chain.root();
  for (int i = 0; i < state.range(0); ++i) path += "/d";
  path += "/clip.mp4";
  for (auto _ : state) {
    const auto admitted = core::storage::drives::safe_external_path(path, roots, true);
    if (!admitted) state.SkipWithError("the file was refused");
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_GuardOfTheDeepestFile)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
