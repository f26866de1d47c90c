/*
 * Binds the SysStats interface to the Linux readers: each method forwards its arguments and
 * returns the reader's result unchanged, exceptions included.
 */
#include "platform/sysstats.h"
#include "platform/sysstats_linux_parts.h"

namespace platform::sysstats {
namespace {

class LinuxSysStats final : public SysStats {
 public:
  std::vector<Partition> disk_partitions() const override { return linux_impl::disk_partitions(); }
  std::optional<DiskUsage> disk_usage(const std::string& path) const override {
    return linux_impl::disk_usage(path);
  }
  std::optional<NetCounters> net_io_counters() const override { return linux_impl::net_io_counters(); }
  std::optional<double> cpu_percent(std::chrono::milliseconds interval) const override {
    return linux_impl::cpu_percent(interval);
  }
  std::optional<int> cpu_count(bool logical) const override { return linux_impl::cpu_count(logical); }
};

}  // namespace

// The object is built on the first call, which C++ makes safe across threads, and has no fields
// for callers to share.
const SysStats& system_sysstats() {
  static const LinuxSysStats stats;
  return stats;
}

}  // namespace platform::sysstats
