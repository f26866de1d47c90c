#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "platform/mount_table.h"
#include "platform/sysstats_linux_parts.h"
#include "util/file_read.h"

namespace platform::sysstats::linux_impl {
namespace {

std::optional<std::string> read_all(const char* path) { return util::read_whole_file(path); }

}  // namespace

std::vector<Partition> disk_partitions() {
  // The mount-information table rather than /proc/self/mounts: only it names each mount's device
  // number and root, which tell a bind mount of a drive's folder from a drive of its own.
  const auto mounts = read_all("/proc/self/mountinfo");
  if (!mounts) throw std::system_error(errno, std::generic_category(), "cannot read /proc/self/mountinfo");
  const auto filesystems = read_all("/proc/filesystems");
  if (!filesystems) throw std::system_error(errno, std::generic_category(), "cannot read /proc/filesystems");
  return mount_table::physical_partitions_from_mountinfo(*mounts, mount_table::device_fstypes(*filesystems));
}

std::optional<DiskUsage> disk_usage(const std::string& path) {
  struct ::statvfs st {};
  if (path.find('\0') != std::string::npos || ::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return mount_table::usage_from_blocks(st.f_frsize, st.f_blocks, st.f_bfree, st.f_bavail);
}

}  // namespace platform::sysstats::linux_impl
