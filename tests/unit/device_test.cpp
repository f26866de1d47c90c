/*
 * Checks that a 48-bit node number becomes a lower-case address with colons, and that a missing
 * number, a throwing source or a set bit 40 gives an empty string. The source is passed in as a
 * function, so only the last test depends on the real machine.
 */
#include "core/device.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace {

using core::device::device_mac_from;

std::function<std::optional<std::uint64_t>()> node(std::optional<std::uint64_t> value) {
  return [value] { return value; };
}

TEST(DeviceMac, FormatsTheNodeNumberOrGivesEmpty) {
  // Bit 40 is the lowest bit of the first byte: 0x01 has it set, 0x02 does not.
  const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
      {0x001A2B3C4D5EULL, "00:1a:2b:3c:4d:5e"},
      {0xA4B1C2D3E4F5ULL & ~(1ULL << 40), "a4:b1:c2:d3:e4:f5"},
      {0x020000000001ULL, "02:00:00:00:00:01"},  // locally administered, not random
      {0x010000000000ULL, ""},                   // bit 40: the platform's random substitute
      {0xFFFFFFFFFFFFULL, ""},
      {std::nullopt, ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(device_mac_from(node(value)), expected);
  EXPECT_EQ(device_mac_from([]() -> std::optional<std::uint64_t> { throw std::runtime_error("no"); }), "");
}

TEST(DeviceMac, RealMachineGivesEmptyOrSeventeenCharacters) {
  const std::string mac = core::device::device_mac();
  EXPECT_TRUE(mac.empty() || std::regex_match(mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << mac;
}

}  // namespace
