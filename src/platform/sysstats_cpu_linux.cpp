/*
 * Measures Linux CPU load and counts processors from the text the kernel offers under /proc and
 * /sys. Load is the difference between two readings of the tick counters taken around a sleep,
 * since the counters only add up from boot. Core counting prefers the sibling lists under /sys and
 * falls back to /proc/cpuinfo when they yield nothing. No state is kept between calls, and a
 * failed reading ends as an empty optional.
 */
#include "platform/sysstats_cpu_linux.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/sysstats_linux_parts.h"
#include "util/file_read.h"

namespace platform::sysstats::linux_impl {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) { return util::read_whole_file(path); }

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::optional<CpuTimes> read_cpu_times() {
  const auto text = read_text("/proc/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

}  // namespace

std::optional<CpuTimes> parse_proc_stat(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    // The exact match passes over the per-processor lines "cpu0", "cpu1" and so on.
    if (label != "cpu") continue;
    std::vector<std::uint64_t> v;
    std::uint64_t x = 0;
    while (fields >> x) v.push_back(x);
    if (v.size() < 4) return std::nullopt;
    // A line with fewer fields is padded with zeros, so the fixed indexes below stay in range.
    v.resize(10, 0);
    // user and nice already include guest and guest_nice.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < 8; ++i) total += v[i];
    // "cpu 100 0 50 800 50" gives a total of 1000 and an idle count of 850.
    return CpuTimes{total, v[3] + v[4]};
  }
  return std::nullopt;
}

double busy_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0;
  const double total = static_cast<double>(after.total - before.total);
  // The kernel's iowait count can fall between readings; an idle sum that went backwards counts as
  // no idle time, as the unsigned subtraction would wrap to a huge number.
  const double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  double busy = (total - idle) / total * 100.0;
  if (busy < 0.0) busy = 0.0;
  if (busy > 100.0) busy = 100.0;
  return std::round(busy * 10.0) / 10.0;
}

// Threads of one core report the same list, so "0,4", "1,5", "0,4", "1,5" gives 2. Blank lists are
// not counted.
int count_distinct_lists(const std::vector<std::string>& sibling_lists) {
  std::set<std::string> cores;
  for (const auto& list : sibling_lists) {
    const std::string t = trimmed(list);
    if (!t.empty()) cores.insert(t);
  }
  return static_cast<int>(cores.size());
}

int count_cpuinfo_cores(const std::string& cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  // Kept from line to line: a "core id" is paired with the last "physical id" above it, so equal
  // core ids in two sockets stay distinct.
  std::string physical_id;
  std::istringstream lines(cpuinfo);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    if (key == "physical id") physical_id = value;
    if (key == "core id") cores.emplace(physical_id, value);
  }
  return static_cast<int>(cores.size());
}

std::optional<double> cpu_percent(std::chrono::milliseconds interval) {
  const auto before = read_cpu_times();
  std::this_thread::sleep_for(interval);
  const auto after = read_cpu_times();
  if (!before || !after) return std::nullopt;
  return busy_percent(*before, *after);
}

std::optional<int> cpu_count(bool logical) {
  if (logical) {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return static_cast<int>(n);
  }
  std::vector<std::string> lists;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop, and the count
  // falls through to /proc/cpuinfo.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    // Accepts "cpu0" or "cpu12" but not "cpufreq" or "cpuidle".
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    auto list = read_text(entry.path() / "topology" / "core_cpus_list");
    if (!list) list = read_text(entry.path() / "topology" / "thread_siblings_list");
    if (list) lists.push_back(*list);
  }
  if (int n = count_distinct_lists(lists); n > 0) return n;
  if (const auto cpuinfo = read_text("/proc/cpuinfo")) {
    if (int n = count_cpuinfo_cores(*cpuinfo); n > 0) return n;
  }
  return std::nullopt;
}

}  // namespace platform::sysstats::linux_impl
