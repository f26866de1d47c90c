/*
 * Canned system statistics: setters store the answers and the query methods return them, with one
 * mutex around both sides. Disk and CPU queries also note what they were asked, which is why the
 * const methods change mutable members. CPU readings are a queue that the queries use up, while
 * the other answers stay until they are set again.
 */
#include "fakes/fake_sysstats.h"

#include <cmath>
#include <system_error>

namespace testsupport {

using platform::sysstats::DiskUsage;
using platform::sysstats::NetCounters;
using platform::sysstats::Partition;

void FakeSysStats::set_partitions(std::vector<Partition> parts) {
  std::lock_guard lock(mu_);
  parts_ = std::move(parts);
}

void FakeSysStats::add_partition(Partition part) {
  std::lock_guard lock(mu_);
  parts_.push_back(std::move(part));
}

void FakeSysStats::set_partitions_fail(bool fail) {
  std::lock_guard lock(mu_);
  parts_fail_ = fail;
}

void FakeSysStats::set_usage(const std::string& path, std::optional<DiskUsage> usage) {
  std::lock_guard lock(mu_);
  // An empty optional is stored like a value and reads back the same as a path that was never set.
  usage_[path] = usage;
}

void FakeSysStats::set_net(std::optional<NetCounters> counters) {
  std::lock_guard lock(mu_);
  net_ = counters;
}

void FakeSysStats::set_cpu_percent(std::vector<std::optional<double>> values) {
  std::lock_guard lock(mu_);
  // Replaces readings left over from an earlier call rather than adding to them.
  cpu_.assign(values.begin(), values.end());
}

void FakeSysStats::set_cpu_count(bool logical, std::optional<int> count) {
  std::lock_guard lock(mu_);
  (logical ? logical_ : physical_) = count;
}

std::vector<std::string> FakeSysStats::usage_queries() const {
  std::lock_guard lock(mu_);
  return usage_queries_;
}

std::vector<std::chrono::milliseconds> FakeSysStats::cpu_intervals() const {
  std::lock_guard lock(mu_);
  return cpu_intervals_;
}

std::vector<Partition> FakeSysStats::disk_partitions() const {
  std::lock_guard lock(mu_);
  if (parts_fail_) throw std::system_error(std::make_error_code(std::errc::io_error), "partition list unavailable");
  return parts_;
}

std::optional<DiskUsage> FakeSysStats::disk_usage(const std::string& path) const {
  std::lock_guard lock(mu_);
  // Noted before the lookup, so paths without usage are listed too.
  usage_queries_.push_back(path);
  const auto it = usage_.find(path);
  return it == usage_.end() ? std::nullopt : it->second;
}

std::optional<NetCounters> FakeSysStats::net_io_counters() const {
  std::lock_guard lock(mu_);
  return net_;
}

std::optional<double> FakeSysStats::cpu_percent(std::chrono::milliseconds interval) const {
  std::lock_guard lock(mu_);
  // The interval is only recorded; the call does not wait for it.
  cpu_intervals_.push_back(interval);
  if (cpu_.empty()) return std::nullopt;
  const auto value = cpu_.front();
  // The last reading stays in the queue: with 10 and 20 set, successive calls give 10, 20, 20.
  if (cpu_.size() > 1) cpu_.pop_front();
  return value;
}

std::optional<int> FakeSysStats::cpu_count(bool logical) const {
  std::lock_guard lock(mu_);
  return logical ? logical_ : physical_;
}

DiskUsage make_usage(std::uint64_t total, std::uint64_t used, std::uint64_t free) {
  DiskUsage u;
  u.total = total;
  u.used = used;
  u.free = free;
  // Converted before adding, so large counts cannot wrap around in 64-bit arithmetic.
  const double divisor = static_cast<double>(used) + static_cast<double>(free);
  // For used 1 and free 2, 333.3 rounds to 333 and gives 33.3. The total plays no part, and zero
  // used and free gives 0 instead of a division by zero.
  u.percent = divisor > 0 ? std::round(static_cast<double>(used) / divisor * 1000.0) / 10.0 : 0.0;
  return u;
}

}  // namespace testsupport
