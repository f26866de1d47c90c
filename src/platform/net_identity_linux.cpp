/*
 * Derives a node number from the adapter addresses under /sys/class/net, falling back to random
 * bytes when no address qualifies. The interfaces are read once and the outcome, even an empty
 * one, is kept for later calls; the random number is drawn anew by each call that needs it.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <fstream>
#include <string>

#include "platform/net_identity.h"

namespace platform::net_identity {
namespace {

std::optional<std::uint64_t> parse_mac(const std::string& text) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    return std::nullopt;
  }
  // The first byte ends up on top: "02:00:00:00:00:01" becomes 0x020000000001, which has bit 41
  // set and so counts as locally administered.
  std::uint64_t n = 0;
  for (unsigned byte : b) n = (n << 8) | byte;
  return n;
}

std::optional<std::uint64_t> read_interfaces() {
  // Universally administered addresses first; a locally administered one only when no other.
  std::optional<std::uint64_t> local;
  std::error_code ec;
  std::filesystem::directory_iterator it("/sys/class/net", ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets the same adapter win on each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name == "lo") continue;
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string text;
    if (!std::getline(in, text)) continue;
    const auto mac = parse_mac(text);
    if (!mac || *mac == 0 || ((*mac >> 40) & 1U)) continue;  // none, or a multicast address
    if (((*mac >> 41) & 1U) == 0) return mac;
    if (!local) local = mac;
  }
  return local;
}

}  // namespace

std::optional<std::uint64_t> node_number() {
  try {
    static const std::optional<std::uint64_t> found = read_interfaces();
    if (found) return found;
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    std::uint64_t n = 0;
    for (unsigned char byte : bytes) n = (n << 8) | byte;
    // Real adapter addresses have the multicast bit clear, so a random number cannot equal one.
    return n | (std::uint64_t{1} << 40);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace platform::net_identity
