#include "platform/sysstats_linux_parts.h"

namespace platform::sysstats::linux_impl {

// Not read yet: the mount-table reader comes with drive detection.
std::vector<Partition> disk_partitions() { return {}; }
std::optional<DiskUsage> disk_usage(const std::string&) { return std::nullopt; }

}  // namespace platform::sysstats::linux_impl
