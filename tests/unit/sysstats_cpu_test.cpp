/*
 * Checks the Linux parsers for CPU times and core counts on fixed text, then asks the running
 * system for real figures. The parsers take the file contents as strings, so those cases need no
 * /proc.
 */
#include <gtest/gtest.h>

#include "platform/sysstats.h"
#include "platform/sysstats_cpu_linux.h"

namespace li = platform::sysstats::linux_impl;

namespace {

TEST(ProcStat, ReadsTheSystemWideLineAndCountsGuestTimeOnce) {
  const std::string sample =
      "cpu  56700 10 18188 2032781 2173 0 766 19206 300 5\n"
      "cpu0 2626 0 1478 136389 80 0 130 1821 0 0\n"
      "intr 123 4 5\n";
  const auto t = li::parse_proc_stat(sample);
  ASSERT_TRUE(t);
  // The last two fields, 300 and 5, are guest times. The kernel already includes them in the first
  // two, so adding them would count them twice.
  EXPECT_EQ(t->total, 56700u + 10 + 18188 + 2032781 + 2173 + 0 + 766 + 19206);
  // Idle time is the idle field plus the wait for input and output.
  EXPECT_EQ(t->idle, 2032781u + 2173);
  // An old kernel with only four fields.
  const auto old = li::parse_proc_stat("cpu 1 2 3 4\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->total, 10u);
  EXPECT_EQ(old->idle, 4u);
  // A line for a single processor is no substitute for the system-wide one.
  EXPECT_FALSE(li::parse_proc_stat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(li::parse_proc_stat(""));
}

TEST(ProcStat, BusyShareBetweenTwoReadings) {
  struct Case {
    li::CpuTimes before, after;
    double expected;
  };
  // The first row has 1000 ticks, 250 of them idle, so 75.0. Equal readings give 0.0 instead of a
  // division by zero, and 1 busy tick of 3 is rounded to 33.3.
  for (const Case& c : {Case{{1000, 800}, {2000, 1050}, 75.0}, Case{{1000, 800}, {1000, 800}, 0.0},
                        Case{{0, 0}, {3, 2}, 33.3}, Case{{100, 50}, {200, 150}, 0.0}}) {
    EXPECT_DOUBLE_EQ(li::busy_percent(c.before, c.after), c.expected);
  }
}

TEST(PhysicalCores, FromSiblingListsAndFromCpuinfo) {
  // Four logical processors, two cores with two threads each.
  EXPECT_EQ(li::count_distinct_lists({"0,2\n", "1,3\n", "0,2\n", "1,3\n"}), 2);
  // The blank list is not counted as a core.
  EXPECT_EQ(li::count_distinct_lists({"0-1\n", "0-1\n", "\n"}), 1);
  EXPECT_EQ(li::count_distinct_lists({}), 0);
  // Cores are told apart by the pair of physical and core id: (0,0), (0,1) and (1,0), the last one
  // shared by two processors.
  const std::string cpuinfo =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n\n"
      "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n\n";
  EXPECT_EQ(li::count_cpuinfo_cores(cpuinfo), 3);
  // Without the ids the answer is 0, not a guess from the processor entries.
  EXPECT_EQ(li::count_cpuinfo_cores("processor\t: 0\nmodel name\t: x\n"), 0);
}

TEST(SystemCpu, ThisMachineAnswers) {
  const auto& stats = platform::sysstats::system_sysstats();
  const auto load = stats.cpu_percent(std::chrono::milliseconds(100));
  ASSERT_TRUE(load);
  EXPECT_GE(*load, 0.0);
  EXPECT_LE(*load, 100.0);
  const auto logical = stats.cpu_count(true);
  const auto physical = stats.cpu_count(false);
  ASSERT_TRUE(logical && physical);
  EXPECT_GE(*logical, *physical);
  EXPECT_GE(*physical, 1);
}

}  // namespace
