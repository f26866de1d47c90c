#pragma once
// The Windows drive list, over the two questions it asks the system about each drive root, so
// that a test can see which questions are asked.
#include <optional>
#include <string>
#include <vector>

#include "platform/sysstats.h"

namespace platform::sysstats::windows_drives {

struct Volume {
  std::string fstype;  // "NTFS", "FAT32", ...
  bool read_only = false;
};

class DriveQueries {
 public:
  virtual ~DriveQueries() = default;
  // GetDriveTypeW's answer (DRIVE_FIXED, DRIVE_REMOTE, ...) for a root folder such as "E:\\".
  virtual unsigned type(const std::wstring& root) const = 0;
  // The volume's file system and read-only flag; nothing when it cannot be read. On a mapped
  // share whose server is unreachable this blocks for the network time-out.
  virtual std::optional<Volume> volume(const std::wstring& root) const = 0;
};

// The running system's answers.
const DriveQueries& system_queries();

// One drive root as a partition (device and mount point both the root folder), or nothing when
// the system knows no drive there. The volume is asked about only for a drive type the drive
// rules keep; a network, optical or RAM drive is listed by its type word alone.
std::optional<Partition> describe(const std::wstring& root, const DriveQueries& queries);

// Every drive letter's partition, in the system's order. Throws std::system_error when the
// letters cannot be listed.
std::vector<Partition> list(const DriveQueries& queries);

}  // namespace platform::sysstats::windows_drives
