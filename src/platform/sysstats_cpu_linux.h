#pragma once
// Pure readers of the Linux CPU statistics texts, kept apart from the file access so they can be
// tested with captured samples.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sysstats::linux_impl {

// The system-wide line of /proc/stat ("cpu  user nice system idle iowait irq softirq steal
// guest guest_nice"), in clock ticks; fields a kernel does not report are 0.
struct CpuTimes {
  std::uint64_t total = 0;  // every field, guest time not counted twice
  std::uint64_t idle = 0;   // idle + iowait
};
std::optional<CpuTimes> parse_proc_stat(const std::string& text);

// Busy share of the ticks between two readings, 0 to 100 with one decimal; 0 when no tick passed.
double busy_percent(const CpuTimes& before, const CpuTimes& after);

// Physical cores from the per-processor core sibling lists (the text of each processor's
// topology/core_cpus_list or thread_siblings_list): one core per distinct list.
int count_distinct_lists(const std::vector<std::string>& sibling_lists);

// Physical cores from /proc/cpuinfo: distinct ("physical id", "core id") pairs; 0 when the file
// names no core ids.
int count_cpuinfo_cores(const std::string& cpuinfo);

}  // namespace platform::sysstats::linux_impl
