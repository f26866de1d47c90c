// The drive rules of a macOS host: volumes under /Volumes/ that the disk utility calls external.
#include "core/storage/drives.h"
#include "platform/disk_utility.h"

namespace core::storage::drives {

HostRules host_rules() {
  return HostRules{System::macos, std::nullopt, [](const std::string& device) {
                     return platform::disk_utility::is_external(platform::process::system_runner(), device);
                   }};
}

}  // namespace core::storage::drives
