#pragma once
// Pure readers of the kernel's mount table and file-system list, tested with captured samples.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysstats.h"

namespace platform::mount_table {

// Undoes the kernel's octal escapes ("\040" is a blank, "\134" a backslash); any other
// backslash is kept as it stands.
std::string decode_octal_escapes(std::string_view field);

// The file-system types of /proc/filesystems that need a device (lines without "nodev").
std::set<std::string> device_fstypes(std::string_view proc_filesystems);

// The entries of a mount table (/proc/self/mounts layout) whose type is in `device_types` and
// whose device is not empty, in table order. Malformed lines are passed over.
std::vector<sysstats::Partition> physical_partitions(std::string_view mounts,
                                                     const std::set<std::string>& device_types);

// The same entries read from a mount-information table (/proc/self/mountinfo layout), each with
// its device number as `file_system` and its root within the file system as `root`, so that a
// second mount of a drive or of a folder on it can be told from a drive of its own. Every mount is
// listed. The options text is put together as the mount table writes it. Malformed lines are
// passed over.
std::vector<sysstats::Partition> physical_partitions_from_mountinfo(std::string_view mountinfo,
                                                                    const std::set<std::string>& device_types);

// Usage figures from a file-system status: `free` is what an unprivileged user may still use,
// `used` what is in use; blocks reserved for the administrator count in neither.
sysstats::DiskUsage usage_from_blocks(unsigned long long fragment_size, unsigned long long blocks,
                                      unsigned long long blocks_free, unsigned long long blocks_available);

}  // namespace platform::mount_table
