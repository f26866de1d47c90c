// Clip naming: valid date-times, minute and camera, capture times across daylight-saving
// changes, clip days, and the upload item's layout.
#include <gtest/gtest.h>

#include "core/storage/footage.h"
#include "support/test_env.h"

namespace {

// New York's rules as a POSIX string: the Windows C library reads no zone names like
// "America/New_York", but reads this one, and its change dates are the US's own.
constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

namespace footage = core::storage::footage;
using core::storage::fs::Status;

// Sets only the modification time and leaves the other fields of Status at their defaults.
Status mtime(std::int64_t sec, std::int64_t nsec = 0) {
  Status st;
  st.mtime_sec = sec;
  st.mtime_nsec = nsec;
  return st;
}

// The layout is fixed at 19 characters and each field is checked against the calendar, for years 1
// to 9999. "2024-5-01_12-34-567" has the right length but misplaced separators, and "+024" must
// not pass as a year, as it might with a lenient number parser.
TEST(ClipNaming, ValidDateTimes) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2024-05-01_12-34-56", true},  {"2024-02-29_00-00-00", true},  {"0001-01-01_00-00-00", true},
      {"9999-12-31_23-59-59", true},  {"2023-02-29_00-00-00", false}, {"2024-04-31_12-00-00", false},
      {"2024-13-01_12-00-00", false}, {"2024-00-01_12-00-00", false}, {"2024-05-00_12-00-00", false},
      {"2024-05-01_24-00-00", false}, {"2024-05-01_12-60-00", false}, {"2024-05-01_12-00-60", false},
      {"0000-05-01_12-00-00", false}, {"2024-05-01-12-34-56", false}, {"2024-05-01_12-34-56x", false},
      {"2024-5-01_12-34-567", false}, {"+024-05-01_12-34-56", false}, {"2024-05-01_12-34-5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(footage::parse_datetime(c.text).has_value(), c.valid) << c.text;
  EXPECT_TRUE(footage::parse_date("2024-05-01"));
  EXPECT_FALSE(footage::parse_date("2024-04-31"));
  EXPECT_FALSE(footage::parse_date("2024-05-01_"));
}

// The minute is the whole date-time, seconds included; the camera is what follows the next hyphen,
// without the last extension. So "back.x.mp4" gives "back.x". Both values are present or neither
// is: an empty camera name drops a valid date-time too.
TEST(ClipNaming, MinuteAndCamera) {
  struct Case {
    const char* name;
    const char* minute;  // null: both none
    const char* camera;
  } cases[] = {
      {"2024-05-01_12-34-56-front.mp4", "2024-05-01_12-34-56", "front"},
      {"2024-05-01_12-34-56-left_repeater.MP4", "2024-05-01_12-34-56", "left_repeater"},
      {"2024-05-01_12-34-56-back.x.mp4", "2024-05-01_12-34-56", "back.x"},
      {"2024-05-01_12-34-56-front", "2024-05-01_12-34-56", "front"},
      {"2024-05-01_12-34-56.mp4", nullptr, nullptr},
      {"2024-05-01_12-34-56_front.mp4", nullptr, nullptr},
      {"2024-05-01_12-34-56-.mp4", nullptr, nullptr},
      {"2024-13-01_12-34-56-front.mp4", nullptr, nullptr},
      {"clip.mp4", nullptr, nullptr},
      {".mp4", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto [minute, camera] = footage::_minute_and_camera(c.name);
    if (c.minute == nullptr) {
      EXPECT_FALSE(minute) << c.name;
      EXPECT_FALSE(camera) << c.name;
    } else {
      EXPECT_EQ(minute, std::string(c.minute)) << c.name;
      EXPECT_EQ(camera, std::string(c.camera)) << c.name;
    }
  }
}

// The skipped 02:30 is read with UTC-5 and becomes 07:30 UTC, 1800 seconds after the 03:00 clip,
// so name order and time order can differ around the change. The repeated 01:30 takes the first of
// its two passes.
TEST(ClipNaming, CaptureTimeFollowsTheLocalZoneAndItsChanges) {
  testsupport::ScopedEnv tz("TZ", NEW_YORK);
  struct Case {
    const char* name;
    std::int64_t ts;
  } cases[] = {
      {"2024-05-01_12-34-56-front.mp4", 1714581296},  // summer time, UTC-4
      {"2024-05-01_12-34-56.MP4", 1714581296},
      {"2024-03-10_02-30-00-front.mp4", 1710055800},  // skipped hour: read with UTC-5
      {"2024-03-10_03-00-00-front.mp4", 1710054000},  // first minute after the change
      {"2024-11-03_01-30-00-front.mp4", 1730611800},  // repeated hour: read with UTC-4
      {"2024-02-30_12-00-00-front.mp4", 1234567890},  // impossible date: modification time
      {"clip.mp4", 1234567890},
  };
  // The nanoseconds are almost a full second, which shows that the fallback drops the fraction
  // instead of rounding up.
  for (const auto& c : cases) EXPECT_EQ(footage::_clip_ts(c.name, mtime(1234567890, 999999999)), c.ts) << c.name;
  testsupport::ScopedEnv utc("TZ", "UTC");
  EXPECT_EQ(footage::_clip_ts("0001-01-01_00-00-00-front.mp4", mtime(0)), -62135596800);
  // Five seconds before the epoch plus half a second is -4.5, and the result is -5: the seconds
  // field is used as it is, not cut toward zero.
  EXPECT_EQ(footage::_clip_ts("x.mp4", mtime(-5, 500000000)), -5);
}

TEST(ClipNaming, ClipDayFromTheNameElseTheLocalModificationDate) {
  using namespace std::chrono;
  // This moment is 08:30 on 2 May in Tokyo but 19:30 on 1 May in New York, so the same file falls
  // on different days in the two zones.
  const auto late_may_first_utc = mtime(1714606200);  // 2024-05-01 23:30 UTC
  testsupport::ScopedEnv tz("TZ", "JST-9");  // Tokyo, no summer time
  EXPECT_EQ(footage::_clip_day("2024-04-01_00-00-00-front.mp4", late_may_first_utc), 2024y / April / 1);
  EXPECT_EQ(footage::_clip_day("2024-04-01.mp4", late_may_first_utc), 2024y / April / 1);
  // April has no 31st, so the name is ignored and the modification date decides.
  EXPECT_EQ(footage::_clip_day("2024-04-31.mp4", late_may_first_utc), 2024y / May / 2);
  EXPECT_EQ(footage::_clip_day("clip.mp4", late_may_first_utc), 2024y / May / 2);
  testsupport::ScopedEnv ny("TZ", NEW_YORK);
  EXPECT_EQ(footage::_clip_day("clip.mp4", late_may_first_utc), 2024y / May / 1);
}

TEST(UploadItem, KeyOrderAndDisplaySize) {
  // The size text uses units of 1024, so 1536 bytes read as 1.5 KB. The name holds no date-time,
  // so minute and camera stay in the item as null instead of being left out.
  auto item = footage::_eligible_item("a.mp4", "/media/x/a.mp4", 1536, "recent", 17);
  EXPECT_EQ(item.dump(),
            R"({"name":"a.mp4","path":"/media/x/a.mp4","size":"1.5 KB","size_bytes":1536,"type":"recent","ts":17,)"
            R"("minute":null,"camera":null})");
  EXPECT_EQ(footage::EMPTY_SCAN().dump(),
            R"({"eligible":[],"skipped":{"too_old":0,"encrypted":0,"no_valid_sei":0},"total_scanned":0})");
}

TEST(Extension, OnlyMp4InAnyCase) {
  for (const char* name : {"x.mp4", "x.Mp4", "x.MP4", "a.b.mp4"}) EXPECT_TRUE(footage::is_video_name(name)) << name;
  // A bare ".mp4" is refused because nothing comes before the extension, and "x.mp4.part" because
  // only the last extension counts.
  for (const char* name : {".mp4", "x.mp4.part", "x.mov", "x.", "mp4", ""}) EXPECT_FALSE(footage::is_video_name(name)) << name;
}

}  // namespace
