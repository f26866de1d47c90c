// Times prepare_upload_set over a drive of 10 minutes x 4 cameras against `openssl dgst -sha256`
// and `sha256sum` over the same clip files, page cache warm for all, and prints the ratios, the
// telemetry messages parsed per second and the peak resident memory. Then the same drive cold
// (clips dropped from the page cache before each row) against `cat`, and, as root, the first
// clips on a USB-class loop drive.
//
//   bench_prepare [--dir DIR] [--minutes N] [--cameras N] [--clip-mb MB] [--runs N] [--usb-clips N] [--keep] [--reuse]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include "core/telemetry/sei.h"
#include "util/sha256.h"
#include "fixtures/clip_generator.h"

// Measures footage preparation against command-line tools over one generated set of clips. main
// builds or reuses the clips, then describes them twice, as minutes in JSON for the preparation
// and as a flat path list for the tools and the extraction. Timings with cached files come first,
// because the cold rows empty the cache that those need. Tools run as child processes and report
// device reads through wait4, while work inside this process is measured from /proc/self/io. The
// throttled drive comes last, on copies of the first clips.
extern char** environ;

namespace {

namespace clips = fixtures::clips;
namespace footage = core::storage::footage;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes the last run_tool's process read from devices (its block input, 512-byte units).
std::uint64_t last_tool_device_bytes = 0;

// Runs a tool with its output thrown away; returns the wall time in seconds.
double run_tool(const std::vector<std::string>& argv) {
  // Only standard output is redirected, so a tool's own error messages still reach the terminal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which stay alive for the whole call. posix_spawnp
  // wants non-const pointers and a null pointer to end the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The clock starts before the spawn, so the cost of starting the process is part of the tool's
  // time.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  // wait4 gives the resource usage of this one child together with the descendants it waited for,
  // so a shell pipeline is counted along with its shell.
  wait4(pid, &status, 0, &usage);
  const double t = seconds_since(start);
  // 2,048 blocks, for example, become 1,048,576 bytes. The next run_tool overwrites the value, so
  // a caller must read it straight after its own run.
  last_tool_device_bytes = static_cast<std::uint64_t>(usage.ru_inblock) * 512;
  // A tool killed by a signal counts as failed too. The exit code has a meaning only once
  // WIFEXITED holds, hence the order of the two tests.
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
    // The kernel gives the figure in kB after some blanks, which strtod skips: "VmHWM: 204800 kB"
    // yields 200. Without such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Writing 5 sets the recorded peak back to the current resident size. The temporary stream is
// closed at the end of the statement, which is when the write reaches the kernel.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes this process (all its threads) had the devices read, from /proc/self/io.
std::uint64_t device_bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string line;
  while (std::getline(in, line)) {
    // The counter runs from the start of the process, so callers take a difference of two
    // readings. Reads served from the page cache do not raise it.
    if (line.rfind("read_bytes:", 0) == 0) return std::strtoull(line.c_str() + 11, nullptr, 10);
  }
  return 0;
}

// Drops the clips from the page cache; clean pages go without root.
void evict(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    // DONTNEED leaves dirty pages in place, so the file is synced before the advice. Offset 0 with
    // length 0 covers the whole file. A file that cannot be opened is passed over.
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// One contender on cold clips: its wall time and the device bytes it read.
struct Cold {
  double seconds = 0;
  // Taken from the child's block input for a tool, or from the growth of read_bytes for work done
  // in this process.
  std::uint64_t bytes = 0;
};

// Also writes the cgroup control files, where the kernel refuses a bad value at the write itself.
// The flush forces that write before the stream state is tested, so a refusal comes back as false.
bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Times, each on freshly evicted clips: `cat` (the floor), `xargs -P N openssl dgst -sha256`,
// extraction alone and the preparation; prints the ratios to `cat`.
void cold_rows(const char* title, const std::vector<std::string>& files, const json& page_minutes,
               const std::vector<std::string>& roots, const std::string& staging, std::uint64_t clip_bytes) {
  // Evicts before each run, as the contender before it has filled the cache again.
  auto tool = [&](const std::vector<std::string>& argv) {
    evict(files);
    Cold c;
    c.seconds = run_tool(argv);
    c.bytes = last_tool_device_bytes;
    return c;
  };
  auto inside = [&](auto&& f) {
    evict(files);
    Cold c;
    // Read after the eviction, so that only what f itself causes is counted.
    const std::uint64_t before = device_bytes_read();
    const auto start = Clock::now();
    f();
    c.seconds = seconds_since(start);
    c.bytes = device_bytes_read() - before;
    return c;
  };
  std::vector<std::string> cat = {"cat"};
  cat.insert(cat.end(), files.begin(), files.end());
  std::string list;
  // The quotes keep a path with spaces as one word of the shell command below.
  for (const auto& f : files) list += "'" + f + "' ";
  // xargs gets as many parallel openssl processes as the preparation has helper threads by this
  // constant.
  const std::string helpers = std::to_string(footage::PREPARE_HELPER_THREADS);
  const Cold t_cat = tool(cat);
  // The shell's printf repeats its format for each path and ends each with a NUL, which xargs -0
  // splits on. With -n 1 each openssl process hashes a single file.
  const Cold t_xargs = tool({"sh", "-c", "printf '%s\\0' " + list + "| xargs -0 -n 1 -P " + helpers + " openssl dgst -sha256"});
  std::size_t messages = 0;
  // Goes through the files one at a time, and the message total is printed with the targets.
  const Cold t_extract = inside([&] {
    for (const auto& f : files) messages += core::telemetry::sei::extract_sei_messages(f).size();
  });
  const Cold t_prepare = inside([&] { footage::prepare_upload_set(page_minutes, roots, staging); });
  const double mib = static_cast<double>(clip_bytes) / 1048576.0;
  std::printf("%s: %zu clips, %.1f MiB, page cache dropped before each row\n", title, files.size(), mib);
  auto row = [&](const char* what, const Cold& c) {
    // Speed is the size of the clips over the time, whatever the device delivered: 1,200 MiB in 6
    // s is 200 MiB/s, and with cat at 5 s the ratio is 1.20. A device figure of 2.000x means twice
    // the clips' size was read.
    std::printf("  %-28s %8.3f s  %7.0f MiB/s  %5.2fx cat  device read %.1f MiB (%.3fx the clips)\n", what,
                c.seconds, mib / c.seconds, c.seconds / t_cat.seconds, static_cast<double>(c.bytes) / 1048576.0,
                static_cast<double>(c.bytes) / static_cast<double>(clip_bytes));
  };
  row("cat", t_cat);
  row(("xargs -P" + helpers + " openssl dgst").c_str(), t_xargs);
  row("extraction alone", t_extract);
  row("prepare_upload_set", t_prepare);
  // The targets are only printed beside the measured values; missing one does not change the exit
  // status.
  std::printf("  targets: extraction <= 1.10x cat (%.2fx), preparation <= 1.20x cat (%.2fx), "
              "device bytes of the preparation <= 1.05x the clips (%.3fx); %zu messages\n",
              t_extract.seconds / t_cat.seconds, t_prepare.seconds / t_cat.seconds,
              static_cast<double>(t_prepare.bytes) / static_cast<double>(clip_bytes), messages);
}

// A USB-class drive: an ext4 image on a loop device, reads of this process (and its children)
// limited by the block-I/O controller to 40 MB/s and 2,000 requests/s. Needs root and a cgroup
// v1 blkio or v2 io controller; says why and returns where either is missing.
void usb_rows(const std::filesystem::path& dir, const std::vector<std::string>& files, const json& page_minutes,
              std::size_t clip_count) {
  if (::geteuid() != 0) {
    std::printf("USB-class drive: skipped, a loop device and the block-I/O controller need root\n");
    return;
  }
  const std::string v1 = "/sys/fs/cgroup/blkio";
  // Version 1 is preferred where its throttle file exists, and version 2 is looked for only
  // without it. The paths and the format of the limits below follow from this choice.
  const bool have_v1 = std::filesystem::exists(v1 + "/blkio.throttle.read_bps_device");
  const bool have_v2 = !have_v1 && std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers");
  if (!have_v1 && !have_v2) {
    std::printf("USB-class drive: skipped, neither cgroup v1 blkio throttling nor cgroup v2 io.max here\n");
    return;
  }
  const std::size_t n = std::min(clip_count, files.size());
  std::uint64_t bytes = 0;
  // Sums just the clips that will be copied. The total sizes the image and is also the base of the
  // MiB/s and device-read ratios for this drive.
  for (std::size_t i = 0; i < n; ++i) bytes += std::filesystem::file_size(files[i]);
  const auto image = dir / "usb.img";
  const auto mount = dir / "usb";
  std::filesystem::create_directories(mount);
  auto sh = [](const std::string& command) { return std::system(command.c_str()) == 0; };
  // Stays empty if any step of making the loop device fails, which the check after the block
  // relies on.
  std::string device;
  {
    std::FILE* p = nullptr;
    // Leaves an eighth plus 64 MiB for the file system: 240 MiB of clips give an image of 334 MiB.
    // truncate makes it sparse, and -F lets mkfs work on a plain file. Direct I/O is tried first,
    // since it keeps the image's own pages out of the cache; plain losetup is the fallback.
    if (sh("truncate -s " + std::to_string(bytes + bytes / 8 + (64u << 20)) + " '" + image.string() + "'") &&
        sh("mkfs.ext4 -q -F '" + image.string() + "'") &&
        (p = ::popen(("losetup --direct-io=on --find --show '" + image.string() + "' 2>/dev/null || losetup --find --show '" +
                      image.string() + "'").c_str(), "r"))) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p)) device = line;
      ::pclose(p);
      while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    }
  }
  // An empty name skips the mount. If the mount itself fails, the loop device is detached before
  // its image is deleted.
  if (device.empty() || !sh("mount '" + device + "' '" + mount.string() + "'")) {
    std::printf("USB-class drive: skipped, the loop drive could not be made\n");
    if (!device.empty()) sh("losetup -d " + device);
    std::filesystem::remove(image);
    return;
  }
  // The same minutes, their first `n` clips copied onto the drive.
  std::vector<std::string> usb_files;
  json usb_minutes = json::array();
  std::size_t copied = 0;
  for (const auto& minute : page_minutes) {
    // Copies the minute's other fields and then refills its clip list with the new paths.
    json group = minute;
    group["clips"] = json::array();
    for (const auto& clip : minute["clips"]) {
      // Leaves only the inner loop. With 6 clips and 4 cameras the second minute keeps two clips,
      // and later minutes end up empty and are dropped below.
      if (copied == n) break;
      // All copies share one folder under their bare file names, so those names must differ:
      // copy_file throws if the target already exists.
      const auto to = mount / std::filesystem::path(clip["path"].get<std::string>()).filename();
      std::filesystem::copy_file(clip["path"].get<std::string>(), to);
      usb_files.push_back(to.string());
      group["clips"].push_back({{"path", to.string()}, {"camera", clip["camera"]}});
      ++copied;
    }
    if (!group["clips"].empty()) usb_minutes.push_back(group);
  }
  ::sync();
  struct stat st {};
  ::stat(device.c_str(), &st);
  // The controller names a device by its numbers, such as 7:0 for /dev/loop0. They come from
  // st_rdev, the device the node stands for, not the file system the node lies on.
  const std::string majmin = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  const std::string group_dir = (have_v1 ? v1 : std::string("/sys/fs/cgroup")) + "/zentu-bench-" + std::to_string(::getpid());
  // False when the directory was already there, and then the rows are skipped.
  bool limited = std::filesystem::create_directory(group_dir);
  if (limited && have_v1) {
    // Both limits must be accepted. Requests averaging under 20,000 bytes meet the request limit
    // first, larger ones the byte limit.
    limited = write_text(group_dir + "/blkio.throttle.read_bps_device", majmin + " 40000000") &&
              write_text(group_dir + "/blkio.throttle.read_iops_device", majmin + " 2000");
  } else if (limited) {
    // A child group has an io.max file only once its parent hands down the io controller, so this
    // write comes first.
    limited = write_text("/sys/fs/cgroup/cgroup.subtree_control", "+io") &&
              write_text(group_dir + "/io.max", majmin + " rbps=40000000 riops=2000");
  }
  const std::string home_group = have_v1 ? v1 + "/cgroup.procs" : "/sys/fs/cgroup/cgroup.procs";
  // Moves the whole process with all its threads. Tools started later inherit the group and with
  // it the limits.
  if (limited) limited = write_text(group_dir + "/cgroup.procs", std::to_string(::getpid()));
  if (limited) {
    // The staging folder lies outside the mounted drive, so what is written there does not go to
    // the throttled device.
    cold_rows("USB-class drive (loop device, 40 MB/s, 2,000 reads/s)", usb_files, usb_minutes, {mount.string()},
              (dir / "usb-staging").string(), bytes);
  } else {
    std::printf("USB-class drive: skipped, the read limits could not be set on %s\n", device.c_str());
  }
  // Runs whether or not the limits were set: a group that still holds a process cannot be removed.
  write_text(home_group, std::to_string(::getpid()));
  ::rmdir(group_dir.c_str());
  // The order matters: the mount holds the loop device, and the loop device holds the image.
  sh("umount '" + mount.string() + "'");
  sh("losetup -d " + device);
  std::filesystem::remove(image);
}

template <typename F>
double best_of(int runs, F&& f) {
  // Takes the minimum, as other load on the machine can only add time. The start value is larger
  // than any real run and is what comes back when runs is zero or less.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "zentu-bench-prepare";
  int minutes = 10, cameras = 4, runs = 3, usb_clips = 8;
  double clip_mb = 30;
  // --reuse sets keep as well, so a reused drive is still there after the run.
  bool keep = false, reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i past the value it takes. At the end of the arguments it gives an empty string, on
    // which std::stoi and std::stod throw.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--dir") dir = next();
    else if (a == "--minutes") minutes = std::stoi(next());
    else if (a == "--cameras") cameras = std::stoi(next());
    else if (a == "--clip-mb") clip_mb = std::stod(next());
    else if (a == "--runs") runs = std::stoi(next());
    else if (a == "--usb-clips") usb_clips = std::stoi(next());
    else if (a == "--keep") keep = true;
    else if (a == "--reuse") reuse = keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--minutes N] [--cameras N] [--clip-mb MB] [--runs N] [--usb-clips N] [--keep] [--reuse]\n", argv[0]);
      return 2;
    }
  }
  const std::vector<std::string> all_cameras = {"front", "back", "left_repeater", "right_repeater", "left_pillar", "right_pillar"};
  const std::size_t frames = 2160;  // one minute at 36 frames per second
  // Spreads the clip size over its frames, rounding down: 30 MiB over 2,160 frames gives 14,563
  // bytes each.
  const auto slice_bytes = static_cast<std::size_t>(clip_mb * 1048576.0 / frames);

  const auto drive = dir / "drive";
  const auto staging = (dir / "staging").string();
  std::vector<clips::MinutePlan> plans;
  for (int m = 0; m < minutes; ++m) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "2024-05-01_12-%02d-00", m);
    clips::MinutePlan s;
    s.stem = stem;
    // More cameras than the six names are cut to six; 4 takes the front, the back and the two
    // repeaters.
    s.cameras.assign(all_cameras.begin(), all_cameras.begin() + std::min<int>(cameras, static_cast<int>(all_cameras.size())));
    s.frames = frames;
    s.slice_bytes = slice_bytes;
    s.lat = 52.52 + 0.01 * m;
    plans.push_back(s);
  }
  std::vector<clips::DriveClip> written;
  // Paths are rebuilt from the plans without looking at the files, so minutes and cameras must fit
  // the drive on disk; a missing clip makes file_size throw below. --clip-mb has no effect here.
  if (reuse && std::filesystem::exists(drive)) {
    for (const auto& s : plans) {
      for (const auto& c : s.cameras) written.push_back({s.stem, c, drive / "TeslaCam" / "RecentClips" / (s.stem + "-" + c + ".mp4")});
    }
  } else {
    // Empties the whole directory given by --dir, not just the drive in it.
    std::filesystem::remove_all(dir);
    std::printf("building %d minutes x %d cameras of %.0f MB in %s\n", minutes, cameras, clip_mb, drive.c_str());
    written = clips::write_drive(drive, plans);
  }

  json page_minutes = json::array();
  std::vector<std::string> files;
  std::uintmax_t total_bytes = 0;
  for (int m = 0; m < minutes; ++m) {
    // Timestamps are 60 apart, so minute 3 gets 1714559580.
    json group = {{"stem", plans[static_cast<std::size_t>(m)].stem}, {"ts", 1714559400 + 60 * m}, {"clips", json::array()}};
    for (const auto& c : written) {
      if (c.stem != plans[static_cast<std::size_t>(m)].stem) continue;
      group["clips"].push_back({{"path", c.path.string()}, {"camera", c.camera}});
      // Filled in the same order as the clips of page_minutes. usb_rows depends on this: it sizes
      // the image from the first files and copies the first clips of the minutes.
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
  // An untimed call, so that one-off work of a first preparation stays out of the timed runs.
  footage::prepare_upload_set(page_minutes, roots, staging);
  const double t_openssl = best_of(runs, [&] { return run_tool(openssl); });
  const double t_sha256sum = best_of(runs, [&] { return run_tool(sha256sum); });
  // Drops the peak left by building and warming up. The peak is read again before the extraction
  // runs, so it covers the timed preparations alone.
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
    // Reset in each run, or three runs would report three times the messages.
    messages = 0;
    for (const auto& f : files) messages += core::telemetry::sei::extract_sei_messages(f).size();
    return seconds_since(start);
  });

  // Digests of the outputs, to compare builds: the prepared set without its folders, and every
  // extracted message in order.
  json bare = set;
  // Full paths depend on --dir, so only file names enter the digest. The change is made on a copy,
  // and set stays as returned.
  for (const char* list : {"clips", "sei", "fused", "gps"}) {
    for (auto& it : bare[list]) it["path"] = std::filesystem::path(it["path"].get<std::string>()).filename().string();
  }
  util::sha256::Hasher all_messages;
  for (const auto& f : files) {
    for (const auto& m : core::telemetry::sei::extract_sei_messages(f)) {
      // The separator makes the boundaries between messages part of the digest.
      const std::string one = m.SerializeAsString() + "|";
      all_messages.update(one.data(), one.size());
    }
  }
  std::printf("digest of the prepared set %s\ndigest of the messages     %s\n",
              util::sha256::hex_of(bare.dump()).c_str(), all_messages.hex().c_str());

  const double mib = static_cast<double>(total_bytes) / 1048576.0;
  std::printf("clips: %zu files, %.1f MiB; prepared: %zu clips, %zu fused minutes, %zu day logs\n", files.size(), mib,
              set["clips"].size(), set["fused"].size(), set["gps"].size());
  std::printf("openssl dgst -sha256   %8.3f s  %7.0f MiB/s\n", t_openssl, mib / t_openssl);
  std::printf("sha256sum              %8.3f s  %7.0f MiB/s\n", t_sha256sum, mib / t_sha256sum);
  std::printf("prepare_upload_set     %8.3f s  %7.0f MiB/s\n", t_prepare, mib / t_prepare);
  // Below 1 the preparation beats openssl: 6 s against 5 s gives 1.20, just on the target.
  std::printf("ratio prepare/openssl    %6.2f  (target <= 1.20)\n", t_prepare / t_openssl);
  std::printf("ratio prepare/sha256sum  %6.2f\n", t_prepare / t_sha256sum);
  std::printf("extraction alone       %8.3f s  %zu messages, %.0f messages/s\n", t_extract, messages,
              static_cast<double>(messages) / t_extract);
  std::printf("messages/s within prepare: %.0f\n", static_cast<double>(messages) / t_prepare);
  std::printf("peak resident memory during prepare: %.1f MiB (%.1f MiB before)\n", rss_peak, rss_before);

  // Must follow the cached timings, as it evicts the same files.
  cold_rows("fast virtual disk", files, page_minutes, roots, staging, total_bytes);
  // Zero or a negative count turns the drive off, which also keeps a negative number out of the
  // unsigned cast.
  if (usb_clips > 0) usb_rows(dir, files, page_minutes, static_cast<std::size_t>(usb_clips));
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
