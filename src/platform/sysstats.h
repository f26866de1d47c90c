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
  // Which file system the mount shows and which of its folders: on Linux the device number
  // ("8:17") and the root within it ("/" for the whole, "/TeslaCam" for a bind mount of that
  // folder). Empty where the system mounts each file system once (Windows drive letters).
  std::string file_system;
  std::string root;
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
  // Mounted partitions on physical devices only, in the kernel's order. A drive mounted a second
  // time, or a folder of it bound elsewhere, is listed again with the same file_system; which of
  // those mounts to show is the caller's choice.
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
