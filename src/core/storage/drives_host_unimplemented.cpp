// Any other system: no partition counts as an external drive.
#include "core/storage/drives.h"

namespace core::storage::drives {

HostRules host_rules() { return HostRules{System::other, std::nullopt, {}}; }

}  // namespace core::storage::drives
