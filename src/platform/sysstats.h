#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sysstats {

struct Partition {
  std::string device;      // e.g. "/dev/sdb1"
  std::string mountpoint;  // escapes of the kernel's mount table decoded ("\040" -> " ")
  std::string fstype;      // e.g. "exfat", "vfat", "ext4"
  std::string opts;        // mount options as the kernel lists them, comma-separated
};

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double percent = 0.0;  // used / (used + free) * 100, one decimal
};

struct NetCounters {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_recv = 0;
};

// System statistics. Every operation may be called from any thread; implementations keep no
// state between calls (cpu_percent measures over its own interval). An empty optional means the
// value could not be read; nothing here throws, except disk_partitions when the partition list
// cannot be obtained at all (std::system_error): callers then have no drives to offer.
class SysStats {
 public:
  virtual ~SysStats() = default;
  // Mounted partitions on physical devices only, one per file system (a second mount of a drive
  // or of a folder on it is not listed), in the kernel's order.
  virtual std::vector<Partition> disk_partitions() const = 0;
  virtual std::optional<DiskUsage> disk_usage(const std::string& path) const = 0;
  // System-wide byte counters over every interface.
  virtual std::optional<NetCounters> net_io_counters() const = 0;
  // System-wide CPU load in percent over `interval` (blocks for that long).
  virtual std::optional<double> cpu_percent(std::chrono::milliseconds interval) const = 0;
  // Physical cores (logical == false) or logical processors (logical == true).
  virtual std::optional<int> cpu_count(bool logical) const = 0;
};

// The running system's statistics.
const SysStats& system_sysstats();

}  // namespace platform::sysstats
