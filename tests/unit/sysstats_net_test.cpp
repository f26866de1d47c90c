/*
 * Sums the network counters from text in the /proc/net/dev layout, checks which texts are refused,
 * and then confirms that the running system gives counters.
 */
#include <gtest/gtest.h>

#include "platform/sysstats.h"
#include "platform/sysstats_linux_parts.h"

namespace {

using platform::sysstats::linux_impl::parse_net_dev;

// Received bytes are the first figure after the colon and sent bytes the ninth. The loopback
// interface counts too, and the last row has no blank after its colon.
TEST(NetCounters, EveryInterfaceIsSummed) {
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
      "  eth0: 5000000   4000    0    0    0     0          0         0   250000    3000    0    0    0     0       0          0\n"
      "wlan0:12345 1 0 0 0 0 0 0 678 1 0 0 0 0 0 0\n";
  const auto counters = parse_net_dev(text);
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->bytes_recv, 1000u + 5000000u + 12345u);
  EXPECT_EQ(counters->bytes_sent, 1000u + 250000u + 678u);
}

// No interface row at all, or one with a figure that cannot be read, gives no result instead of
// zeros.
TEST(NetCounters, AnUnreadableTableGivesNothing) {
  EXPECT_FALSE(parse_net_dev(""));
  EXPECT_FALSE(parse_net_dev("Inter-|\n face |\n"));
  EXPECT_FALSE(parse_net_dev("  eth0: 12 x\n"));
}

TEST(NetCounters, TheRunningSystemHasCounters) {
  const auto counters = platform::sysstats::system_sysstats().net_io_counters();
  ASSERT_TRUE(counters);
}

}  // namespace
