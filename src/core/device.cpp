/*
 * Turns a 48-bit node number into colon-separated lowercase hex, highest byte first. A source that
 * throws, returns nothing or returns a marked substitute gives the empty string.
 */
#include "core/device.h"

#include <cstdio>

#include "platform/net_identity.h"

namespace core::device {

std::string device_mac_from(const std::function<std::optional<std::uint64_t>()>& node_number) {
  std::optional<std::uint64_t> node;
  try {
    node = node_number();
  } catch (...) {
    return "";
  }
  if (!node) return "";
  // Bit 40 marks the platform's random substitute for a missing hardware address.
  if ((*node >> 40) & 1U) return "";
  // Six pairs and five colons make 17 characters, plus the NUL. For example, 0x001A2B3C4D5E gives
  // "00:1a:2b:3c:4d:5e"; bits above 47 are masked away.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>((*node >> 40) & 0xFF),
                static_cast<unsigned>((*node >> 32) & 0xFF), static_cast<unsigned>((*node >> 24) & 0xFF),
                static_cast<unsigned>((*node >> 16) & 0xFF), static_cast<unsigned>((*node >> 8) & 0xFF),
                static_cast<unsigned>(*node & 0xFF));
  return buf;
}

std::string device_mac() { return device_mac_from(platform::net_identity::node_number); }

}  // namespace core::device
