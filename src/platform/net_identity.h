#pragma once
#include <cstdint>
#include <optional>

namespace platform::net_identity {

// The 48-bit node number used in time-based UUIDs: a hardware address of one of the machine's
// network adapters (a universally administered one preferred), or, when none is found, a random
// number with bit 40 (the multicast bit) set. Nothing when it cannot be determined at all.
// Thread-safe; never throws.
std::optional<std::uint64_t> node_number();

}  // namespace platform::net_identity
