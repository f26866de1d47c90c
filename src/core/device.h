#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace core::device {

// The machine's MAC address as "aa:bb:cc:dd:ee:ff", or "" when none is known or the platform
// only has a random substitute. Never throws.
std::string device_mac();

// The same rule over an injected node-number source (tests).
std::string device_mac_from(const std::function<std::optional<std::uint64_t>()>& node_number);

}  // namespace core::device
