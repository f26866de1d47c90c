#include "util/local_time.h"

#include <gtest/gtest.h>

#include "platform/os.h"
#include "support/test_env.h"

namespace {

using platform::os::current_os;
using platform::os::Os;

struct Fields {
  int year, month, day, hour, minute, second;
};

Fields fields_of(const std::tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool operator==(const Fields& a, const Fields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

// Zone strings in the short form that both the C library of Linux and that of Windows read;
// the dates lie where the old and the current US daylight-saving rules agree. TZ is changed
// without telling the C library: reread_zone() must.
TEST(LocalTime, FieldsAndOffsetFollowTheZone) {
  struct Case {
    const char* tz;
    std::time_t t;
    Fields local;
    long offset;
  } cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0}, 0},
      {"JST-9", 1720000000, {2024, 7, 3, 18, 46, 40}, 9 * 3600},
      {"JST-9", 1719939600, {2024, 7, 3, 2, 0, 0}, 9 * 3600},               // the local date is a day ahead
      {"IST-5:30", 1720000000, {2024, 7, 3, 15, 16, 40}, 5 * 3600 + 1800},  // half-hour offset
      {"NST3:30", 1720000000, {2024, 7, 3, 6, 16, 40}, -(3 * 3600 + 1800)},
      {"EST5EDT", 1705320000, {2024, 1, 15, 7, 0, 0}, -5 * 3600},  // winter: standard time
      {"EST5EDT", 1721044800, {2024, 7, 15, 8, 0, 0}, -4 * 3600},  // summer: daylight saving
      {"EST5EDT", 1705291200, {2024, 1, 14, 23, 0, 0}, -5 * 3600},  // the local date a day behind
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv zone("TZ", c.tz);
    util::local_time::reread_zone();
    const auto reading = util::local_time::local(c.t);
    ASSERT_TRUE(reading) << c.tz << " " << c.t;
    EXPECT_EQ(fields_of(reading->fields), c.local) << c.tz << " " << c.t;
    EXPECT_EQ(reading->utc_offset_seconds, c.offset) << c.tz << " " << c.t;
  }
}

TEST(LocalTime, UtcFieldsIgnoreTheZone) {
  testsupport::ScopedTimeZone zone("JST-9");
  const auto fields = util::local_time::utc(1720000000);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields_of(*fields), (Fields{2024, 7, 3, 9, 46, 40}));
}

// Callers fall back on their own when Windows' C library refuses a moment before 1970.
TEST(LocalTime, MomentsBeforeTheEpoch) {
  testsupport::ScopedTimeZone zone("UTC0");
  const auto local = util::local_time::local(-1);
  const auto utc = util::local_time::utc(-1);
  if (current_os() == Os::windows) {
    EXPECT_FALSE(local);
    EXPECT_FALSE(utc);
  } else {
    ASSERT_TRUE(local);
    ASSERT_TRUE(utc);
    EXPECT_EQ(fields_of(local->fields), (Fields{1969, 12, 31, 23, 59, 59}));
    EXPECT_EQ(local->utc_offset_seconds, 0);
    EXPECT_EQ(fields_of(*utc), (Fields{1969, 12, 31, 23, 59, 59}));
  }
}

}  // namespace
