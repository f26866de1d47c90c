/*
 * Sums the receive and transmit byte counters of /proc/net/dev over its interface lines, loopback
 * included, keeping the parsing apart from the file access.
 */
#include <fstream>
#include <sstream>

#include "platform/sysstats_linux_parts.h"
#include "util/file_read.h"

namespace platform::sysstats::linux_impl {

std::optional<NetCounters> parse_net_dev(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  NetCounters total;
  bool any = false;
  while (std::getline(lines, line)) {
    // "  eth0: rx_bytes rx_packets ... (8 receive fields) tx_bytes ..."; the two header lines
    // have no colon.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    // Nine values reach just far enough: index 0 is the received bytes, index 8 the first transmit
    // field.
    std::uint64_t values[9] = {};
    for (auto& v : values) {
      // One unreadable line voids the whole result rather than giving a partial sum.
      if (!(fields >> v)) return std::nullopt;
    }
    total.bytes_recv += values[0];
    total.bytes_sent += values[8];
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

std::optional<NetCounters> net_io_counters() {
  const auto text = util::read_whole_file("/proc/net/dev");
  if (!text) return std::nullopt;
  return parse_net_dev(*text);
}

}  // namespace platform::sysstats::linux_impl
