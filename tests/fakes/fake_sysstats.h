#pragma once
// A SysStats whose every answer the test sets. Safe to change from one thread while others read.
#include <deque>
#include <map>
#include <mutex>

#include "platform/sysstats.h"

namespace testsupport {

class FakeSysStats final : public platform::sysstats::SysStats {
 public:
  void set_partitions(std::vector<platform::sysstats::Partition> parts);
  void add_partition(platform::sysstats::Partition part);
  // When set, disk_partitions fails as it does when the list cannot be obtained.
  void set_partitions_fail(bool fail);
  // Usage of one mount point; an unset path has no usage (the empty optional).
  void set_usage(const std::string& path, std::optional<platform::sysstats::DiskUsage> usage);
  void set_net(std::optional<platform::sysstats::NetCounters> counters);
  // cpu_percent answers these values one per call, then keeps answering the last one.
  void set_cpu_percent(std::vector<std::optional<double>> values);
  void set_cpu_count(bool logical, std::optional<int> count);

  // What was asked, for tests that check the caller.
  std::vector<std::string> usage_queries() const;
  std::vector<std::chrono::milliseconds> cpu_intervals() const;

  std::vector<platform::sysstats::Partition> disk_partitions() const override;
  std::optional<platform::sysstats::DiskUsage> disk_usage(const std::string& path) const override;
  std::optional<platform::sysstats::NetCounters> net_io_counters() const override;
  std::optional<double> cpu_percent(std::chrono::milliseconds interval) const override;
  std::optional<int> cpu_count(bool logical) const override;

 private:
  mutable std::mutex mu_;
  std::vector<platform::sysstats::Partition> parts_;
  bool parts_fail_ = false;
  std::map<std::string, std::optional<platform::sysstats::DiskUsage>> usage_;
  std::optional<platform::sysstats::NetCounters> net_;
  mutable std::deque<std::optional<double>> cpu_;
  std::optional<int> physical_, logical_;
  mutable std::vector<std::string> usage_queries_;
  mutable std::vector<std::chrono::milliseconds> cpu_intervals_;
};

// A usage record; percent is used / (used + free) rounded to one decimal.
platform::sysstats::DiskUsage make_usage(std::uint64_t total, std::uint64_t used, std::uint64_t free);

}  // namespace testsupport
