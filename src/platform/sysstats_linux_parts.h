#pragma once
// The Linux readers behind system_sysstats(), one file per kind of statistic.
#include "platform/sysstats.h"

namespace platform::sysstats::linux_impl {

std::vector<Partition> disk_partitions();                          // sysstats_disk_linux.cpp
std::optional<DiskUsage> disk_usage(const std::string& path);      // sysstats_disk_linux.cpp
std::optional<NetCounters> net_io_counters();                      // sysstats_net_linux.cpp
std::optional<NetCounters> parse_net_dev(const std::string& text); // sysstats_net_linux.cpp
std::optional<double> cpu_percent(std::chrono::milliseconds interval);  // sysstats_cpu_linux.cpp
std::optional<int> cpu_count(bool logical);                        // sysstats_cpu_linux.cpp

}  // namespace platform::sysstats::linux_impl
