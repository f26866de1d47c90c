// The drive rules of a Linux host: mount prefixes only, no disk utility.
#include "core/storage/drives.h"

namespace core::storage::drives {

HostRules host_rules() { return HostRules{System::linux_os, std::nullopt, {}}; }

}  // namespace core::storage::drives
