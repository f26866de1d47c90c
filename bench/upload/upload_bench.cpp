// Throughput of four parallel uploads of 100 MB files to a local HTTP server, compared in the
// same run with four parallel `curl -T` of the same files to the same server. Prints MB/s of
// each and the ratio; the uploader's target is at least 0.9 of curl's.
//   bench_upload [--size-mb N] [--files N] [--rounds N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/s3_upload.h"
#include "fixtures/child_process.h"
#include "fixtures/http_sink.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An idle machine that answers at once, so the figures measure the transfer alone.
class IdleCpu final : public platform::sysstats::SysStats {
 public:
  std::vector<platform::sysstats::Partition> disk_partitions() const override { return {}; }
  std::optional<platform::sysstats::DiskUsage> disk_usage(const std::string&) const override { return {}; }
  std::optional<platform::sysstats::NetCounters> net_io_counters() const override { return {}; }
  std::optional<double> cpu_percent(std::chrono::milliseconds) const override { return 0.0; }
  std::optional<int> cpu_count(bool) const override { return {}; }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work(i)` on one thread per file and returns the wall time.
template <class F>
double parallel(std::size_t n, F work) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { work(i); });
  for (auto& t : threads) t.join();
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The server runs as a process of its own, as a real one would, so that its work and the
  // uploader's share no address space.
  if (argc == 2 && std::string(argv[1]) == "--serve") {
    testsupport::HttpSink::Options options;
    options.keep_body = false;
    testsupport::HttpSink server(options);
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::size_t size_mb = 100, files = 4, rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::size_t v = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--size-mb") size_mb = v;
    if (a == "--files") files = v;
    if (a == "--rounds") rounds = v;
  }
  const fs::path dir = fs::temp_directory_path() / ("zentu-bench-upload-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> paths;
  {
    std::vector<char> block(1 << 20);
    std::mt19937 gen(7);
    for (auto& c : block) c = static_cast<char>(gen() & 0xff);
    for (std::size_t f = 0; f < files; ++f) {
      const fs::path p = dir / ("clip" + std::to_string(f) + ".mp4");
      std::ofstream out(p, std::ios::binary);
      for (std::size_t m = 0; m < size_mb; ++m) {
        block[0] = static_cast<char>(m + f);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      paths.push_back(fs::canonical(p).string());
    }
  }
  // Trust the shipped bundle beside the program (the uploader loads it even for http).
  const fs::path bundle = fs::canonical("/proc/self/exe").parent_path() / "cacert.pem";
  if (!fs::exists(bundle)) fs::copy_file("/etc/ssl/certs/ca-certificates.crt", bundle);

  testsupport::ChildProcess server_process({fs::canonical("/proc/self/exe").string(), "--serve"});
  const auto port_line = server_process.read_line(std::chrono::seconds(30));
  if (!port_line) return 1;
  const std::string base = "http://127.0.0.1:" + *port_line;
  const auto url = [&](const std::string& path) { return base + path; };
  const double total_mb = static_cast<double>(size_mb * files);
  const IdleCpu idle;
  util::Event cancel;
  const std::vector<std::string> roots{dir.string()};

  std::vector<double> t_ours, t_curl, t_gated, t_read;
  bool failed = false;
  for (std::size_t r = 0; r < rounds; ++r) {
    t_ours.push_back(parallel(files, [&](std::size_t i) {
      const auto res = core::storage::s3_upload::upload_file(idle, paths[i], url("/o" + std::to_string(i)), cancel, 100, roots);
      if (res.dump() != R"({"ok":true})") {
        std::fprintf(stderr, "upload failed: %s\n", res.dump().c_str());
        failed = true;
      }
    }));
    t_curl.push_back(parallel(files, [&](std::size_t i) {
      // An empty Expect keeps curl from waiting for a 100-continue the server never sends.
      const auto res = testsupport::run_command({"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Expect:", "-T",
                                                 paths[i], url("/c" + std::to_string(i))});
      if (res.exit_code != 0) {
        std::fprintf(stderr, "curl failed with %d\n", res.exit_code);
        failed = true;
      }
    }));
    // The part of the uploader's time spent holding the files in memory before sending.
    t_read.push_back(parallel(files, [&](std::size_t i) { core::storage::s3_upload::detail::read_whole_file(paths[i]); }));
    // The same uploads through the real CPU gate (one 0.2 s measurement each).
    t_gated.push_back(parallel(files, [&](std::size_t i) {
      core::storage::s3_upload::upload_file(paths[i], url("/g" + std::to_string(i)), cancel, 100, roots);
    }));
  }
  fs::remove_all(dir);
  if (failed) return 1;
  const double best_ours = median(t_ours), best_curl = median(t_curl), best_gated = median(t_gated);
  const double ours = total_mb / best_ours, curl = total_mb / best_curl, gated = total_mb / best_gated;
  std::printf("files: %zu x %zu MB in parallel, median of %zu rounds\n", files, size_mb, rounds);
  std::printf("upload_file (transfer only): %8.1f MB/s  (%.3f s)\n", ours, best_ours);
  std::printf("  of which reading the files: %8.3f s\n", median(t_read));
  std::printf("curl -T:                     %8.1f MB/s  (%.3f s)\n", curl, best_curl);
  std::printf("upload_file with CPU gate:   %8.1f MB/s  (%.3f s)\n", gated, best_gated);
  std::printf("ratio upload_file / curl:    %8.2f  (target >= 0.90)\n", ours / curl);
  return 0;
}
