// The drive rules of a Windows host: every drive letter but the system drive's.
#include <cstdlib>

#include "core/storage/drives.h"

namespace core::storage::drives {

HostRules host_rules() {
  const char* system_drive = std::getenv(SYSTEM_DRIVE_VARIABLE);
  return HostRules{System::windows, system_drive ? std::optional<std::string>(system_drive) : std::nullopt, {}};
}

}  // namespace core::storage::drives
