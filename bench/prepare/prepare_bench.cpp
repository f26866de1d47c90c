// Times prepare_upload_set over a drive of 10 minutes x 4 cameras against `openssl dgst -sha256`
// and `sha256sum` over the same clip files, page cache warm for all, and prints the ratios, the
// telemetry messages parsed per second and the peak resident memory.
//
//   bench_prepare [--dir DIR] [--minutes N] [--cameras N] [--clip-mb MB] [--runs N] [--keep] [--reuse]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/storage/footage_prepare.h"
#include "core/storage/sei.h"
#include "core/storage/sha256.h"
#include "fixtures/clip_generator.h"

extern char** environ;

namespace {

namespace clips = fixtures::clips;
namespace footage = core::storage::footage;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a tool with its output thrown away; returns the wall time in seconds.
double run_tool(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return t;
}

// Peak resident memory of this process in MiB (VmHWM), and its reset.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "zentu-bench-prepare";
  int minutes = 10, cameras = 4, runs = 3;
  double clip_mb = 30;
  bool keep = false, reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--dir") dir = next();
    else if (a == "--minutes") minutes = std::stoi(next());
    else if (a == "--cameras") cameras = std::stoi(next());
    else if (a == "--clip-mb") clip_mb = std::stod(next());
    else if (a == "--runs") runs = std::stoi(next());
    else if (a == "--keep") keep = true;
    else if (a == "--reuse") reuse = keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--minutes N] [--cameras N] [--clip-mb MB] [--runs N] [--keep] [--reuse]\n", argv[0]);
      return 2;
    }
  }
  const std::vector<std::string> all_cameras = {"front", "back", "left_repeater", "right_repeater", "left_pillar", "right_pillar"};
  const std::size_t frames = 2160;  // one minute at 36 frames per second
  const auto slice_bytes = static_cast<std::size_t>(clip_mb * 1048576.0 / frames);

  const auto drive = dir / "drive";
  const auto staging = (dir / "staging").string();
  std::vector<clips::MinutePlan> plans;
  for (int m = 0; m < minutes; ++m) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "2024-05-01_12-%02d-00", m);
    clips::MinutePlan s;
    s.stem = stem;
    s.cameras.assign(all_cameras.begin(), all_cameras.begin() + std::min<int>(cameras, static_cast<int>(all_cameras.size())));
    s.frames = frames;
    s.slice_bytes = slice_bytes;
    s.lat = 52.52 + 0.01 * m;
    plans.push_back(s);
  }
  std::vector<clips::DriveClip> written;
  if (reuse && std::filesystem::exists(drive)) {
    for (const auto& s : plans) {
      for (const auto& c : s.cameras) written.push_back({s.stem, c, drive / "TeslaCam" / "RecentClips" / (s.stem + "-" + c + ".mp4")});
    }
  } else {
    std::filesystem::remove_all(dir);
    std::printf("building %d minutes x %d cameras of %.0f MB in %s\n", minutes, cameras, clip_mb, drive.c_str());
    written = clips::write_drive(drive, plans);
  }

  json page_minutes = json::array();
  std::vector<std::string> files;
  std::uintmax_t total_bytes = 0;
  for (int m = 0; m < minutes; ++m) {
    json group = {{"stem", plans[static_cast<std::size_t>(m)].stem}, {"ts", 1714559400 + 60 * m}, {"clips", json::array()}};
    for (const auto& c : written) {
      if (c.stem != plans[static_cast<std::size_t>(m)].stem) continue;
      group["clips"].push_back({{"path", c.path.string()}, {"camera", c.camera}});
      files.push_back(c.path.string());
      total_bytes += std::filesystem::file_size(c.path);
    }
    page_minutes.push_back(group);
  }
  const std::vector<std::string> roots = {drive.string()};

  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
  std::vector<std::string> sha256sum = {"sha256sum"};
  openssl.insert(openssl.end(), files.begin(), files.end());
  sha256sum.insert(sha256sum.end(), files.begin(), files.end());

  // Warm the page cache for everyone, then time each contender, best of `runs`.
  run_tool(sha256sum);
  footage::prepare_upload_set(page_minutes, roots, staging);
  const double t_openssl = best_of(runs, [&] { return run_tool(openssl); });
  const double t_sha256sum = best_of(runs, [&] { return run_tool(sha256sum); });
  reset_peak_rss();
  const double rss_before = peak_rss_mib();
  json set;
  const double t_prepare = best_of(runs, [&] {
    const auto start = Clock::now();
    set = footage::prepare_upload_set(page_minutes, roots, staging);
    return seconds_since(start);
  });
  const double rss_peak = peak_rss_mib();

  std::size_t messages = 0;
  const double t_extract = best_of(runs, [&] {
    const auto start = Clock::now();
    messages = 0;
    for (const auto& f : files) messages += core::storage::sei::extract_sei_messages(f).size();
    return seconds_since(start);
  });

  // Digests of the outputs, to compare builds: the prepared set without its folders, and every
  // extracted message in order.
  json bare = set;
  for (const char* list : {"clips", "sei", "fused", "gps"}) {
    for (auto& it : bare[list]) it["path"] = std::filesystem::path(it["path"].get<std::string>()).filename().string();
  }
  core::storage::sha256::Hasher all_messages;
  for (const auto& f : files) {
    for (const auto& m : core::storage::sei::extract_sei_messages(f)) {
      const std::string one = m.SerializeAsString() + "|";
      all_messages.update(one.data(), one.size());
    }
  }
  std::printf("digest of the prepared set %s\ndigest of the messages     %s\n",
              core::storage::sha256::hex_of(bare.dump()).c_str(), all_messages.hex().c_str());

  const double mib = static_cast<double>(total_bytes) / 1048576.0;
  std::printf("clips: %zu files, %.1f MiB; prepared: %zu clips, %zu fused minutes, %zu day logs\n", files.size(), mib,
              set["clips"].size(), set["fused"].size(), set["gps"].size());
  std::printf("openssl dgst -sha256   %8.3f s  %7.0f MiB/s\n", t_openssl, mib / t_openssl);
  std::printf("sha256sum              %8.3f s  %7.0f MiB/s\n", t_sha256sum, mib / t_sha256sum);
  std::printf("prepare_upload_set     %8.3f s  %7.0f MiB/s\n", t_prepare, mib / t_prepare);
  std::printf("ratio prepare/openssl    %6.2f  (target <= 1.20)\n", t_prepare / t_openssl);
  std::printf("ratio prepare/sha256sum  %6.2f\n", t_prepare / t_sha256sum);
  std::printf("extraction alone       %8.3f s  %zu messages, %.0f messages/s\n", t_extract, messages,
              static_cast<double>(messages) / t_extract);
  std::printf("messages/s within prepare: %.0f\n", static_cast<double>(messages) / t_prepare);
  std::printf("peak resident memory during prepare: %.1f MiB (%.1f MiB before)\n", rss_peak, rss_before);
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
