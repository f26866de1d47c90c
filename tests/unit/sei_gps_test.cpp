#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <iterator>
#include <limits>

#include "core/telemetry/sei.h"
#include "platform/os.h"
#include "support/test_env.h"
#include "util/number_format.h"

namespace sei = core::telemetry::sei;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Central European time without tzdata: UTC+1, UTC+2 from the last Sunday of March.
struct BerlinTime : testsupport::ScopedTimeZone {
  // POSIX zone strings count offsets west of Greenwich, so -1 means UTC+1. Week 5 stands for the
  // last Sunday of the month, and /3 puts the change back at 03:00.
  BerlinTime() : ScopedTimeZone("CET-1CEST,M3.5.0,M10.5.0/3") {}
};

SeiMetadata frame(double lat, double lon, float speed) {
  SeiMetadata m;
  m.set_latitude_deg(lat);
  m.set_longitude_deg(lon);
  m.set_vehicle_speed_mps(speed);
  return m;
}

sei::Messages frames_with_speeds(const std::vector<float>& speeds) {
  sei::Messages out;
  for (float s : speeds) out.push_back(frame(1, 1, s));
  return out;
}

}  // namespace

TEST(SeiGps, RoundingAndShortestNumbers) {
  struct R {
    double in, out;
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0.12 and
  // 0.38. 2.675 is stored slightly below its decimal value and therefore gives 2.67.
  for (const R& r : std::vector<R>{{13.456700325, 13.46}, {50.004001235961915, 50.0}, {0.125, 0.12}, {0.375, 0.38},
                                   {2.675, 2.67}, {-0.001, -0.0}, {0.0, 0.0}}) {
    EXPECT_EQ(sei::_round2(r.in), r.out) << r.in;
  }
  // -0.0 == 0.0 holds for doubles, so the comparison above cannot see a lost sign.
  EXPECT_TRUE(std::signbit(sei::_round2(-0.001)));
  struct S {
    double in;
    const char* text;
  };
  // The exponent form starts below 0.0001 and somewhere above 1e15; whole numbers in positional
  // form keep a trailing ".0".
  for (const S& s : std::vector<S>{{0.0, "0.0"},
                                   {5.0, "5.0"},
                                   {-0.0, "-0.0"},
                                   {13.46, "13.46"},
                                   {52.52000800000001, "52.52000800000001"},
                                   {1e-05, "1e-05"},
                                   {0.0001, "0.0001"},
                                   {1.5e16, "1.5e+16"},
                                   {1e15, "1000000000000000.0"},
                                   {std::numeric_limits<double>::infinity(), "inf"},
                                   {-std::numeric_limits<double>::infinity(), "-inf"},
                                   {std::numeric_limits<double>::quiet_NaN(), "nan"}}) {
    EXPECT_EQ(util::format_shortest(s.in), s.text);
  }
}

// The middle index is n / 2. With one or two frames it coincides with another sample, which is
// then given once: 10 and 20 m/s yield 36 and 72 km/h, not three values.
TEST(SeiGps, SpeedSamplesTakeFirstMiddleAndLastFrame) {
  EXPECT_TRUE(sei::speed_samples_kmh({}).empty());
  EXPECT_EQ(sei::speed_samples_kmh(frames_with_speeds({10})), (std::vector<double>{36.0}));
  EXPECT_EQ(sei::speed_samples_kmh(frames_with_speeds({10, 20})), (std::vector<double>{36.0, 72.0}));
  EXPECT_EQ(sei::speed_samples_kmh(frames_with_speeds({10, 20, 30})), (std::vector<double>{36.0, 72.0, 108.0}));
  // n = 4: indices 0, 2, 3.
  EXPECT_EQ(sei::speed_samples_kmh(frames_with_speeds({1, 2, 3, 4})), (std::vector<double>{3.6, 10.8, 14.4}));
  // 13.89 stored as a 32-bit float: 50.004001... km/h, sampled as 50.0.
  EXPECT_EQ(sei::speed_samples_kmh(frames_with_speeds({13.89f})), (std::vector<double>{50.0}));
}

TEST(SeiGps, OnePointPerSecondOfVideoWithAFix) {
  // A point is taken at every 36th frame, so 37 frames reach index 36 and give two points, while
  // 36 frames give one.
  sei::Messages m(37, frame(52.5, 13.4, 13.89f));
  sei::Messages shorter(36, frame(52.5, 13.4, 1.0f));
  // Frame 0 without a fix: the first point is a second later; lat 0 alone is a fix.
  sei::Messages nofix(73, frame(0.0, 13.4, 2.0f));
  // Latitude and longitude both zero mean no fix, and negative zero counts as zero here.
  nofix[0] = frame(-0.0, 0.0, 2.0f);
  // Start times are in seconds, point times in milliseconds. The 73 frames offer indices 0, 36 and
  // 72, of which the first is skipped: 2 + 1 + 2 points.
  const auto points = sei::sample_trip_points({{1000.5, &m}, {100, &shorter}, {100, &nofix}});
  ASSERT_EQ(points.size(), 5u);
  // Sorted by time, stable: the two points at 101 s keep their input order.
  EXPECT_EQ(points[0].time, 100000);
  EXPECT_EQ(points[0].speed, 1.0);
  EXPECT_EQ(points[1].time, 101000);
  EXPECT_EQ(points[1].lat, 0.0);
  EXPECT_EQ(points[2].time, 102000);
  // The float 13.89f is rounded to two decimals in m/s, so the point compares equal to the double
  // 13.89.
  EXPECT_EQ(points[3], (sei::GpsPoint{1000500, 1000500, 52.5, 13.4, 0, 13.89, 0, 0, 0}));
  EXPECT_EQ(points[4].time, 1001500);
  EXPECT_EQ(points[4].sys_time, 1001500);
}

TEST(SeiGps, DayLogsPerLocalDate) {
  BerlinTime tz;
  TempDir dir;
  // 23:59:59 on 1 May and 00:00:00, 00:00:01 on 2 May, local summer time (UTC+2).
  const std::vector<sei::GpsPoint> points = {
      {1714600799000, 1714600799000, 52.52000800000001, 13.404954, 0, 13.46, 0, 0, 0},
      {1714600800000, 1714600800000, 52.5201, 13.405, 0, 0.0, 0, 0, 0},
      {1714600801000, 1714600801000, 0.0, 13.405, 0, 5.0, 0, 0, 0},
  };
  const auto paths = sei::write_day_gps_logs(points, dir.path());
  // The system's text mode: CR LF on Windows; the names follow the LF text everywhere.
  const std::string eol = platform::os::current_os() == platform::os::Os::windows ? "\r\n" : "\n";
  const std::vector<std::string> want = {(dir.path() / "2024-05-01-8dfd4289.log").string(),
                                         (dir.path() / "2024-05-02-02da2dbf.log").string()};
  ASSERT_EQ(paths, want);
  EXPECT_EQ(read_file(paths[0]), "1714600799000,1714600799000,52.52000800000001,13.404954,0,13.46,0,0,0" + eol);
  EXPECT_EQ(read_file(paths[1]),
            "1714600800000,1714600800000,52.5201,13.405,0,0.0,0,0,0" + eol +
            "1714600801000,1714600801000,0.0,13.405,0,5.0,0,0,0" + eol);
  // The same points again: the same names, the same bytes.
  testsupport::write_file(paths[0], "stale");
  EXPECT_EQ(sei::write_day_gps_logs(points, dir.path()), want);
  EXPECT_EQ(read_file(paths[0]), "1714600799000,1714600799000,52.52000800000001,13.404954,0,13.46,0,0,0" + eol);

  // Windows text mode: CR LF bytes under the LF text's name.
  TempDir win;
  const auto win_logs = sei::_write_day_gps_logs_for(points, win.path(), platform::os::Os::windows);
  ASSERT_EQ(win_logs.size(), 2u);
  EXPECT_EQ(std::filesystem::path(win_logs[1].path).filename(), "2024-05-02-02da2dbf.log");
  EXPECT_EQ(read_file(win_logs[1].path),
            "1714600800000,1714600800000,52.5201,13.405,0,0.0,0,0,0\r\n"
            "1714600801000,1714600801000,0.0,13.405,0,5.0,0,0,0\r\n");
  // Size and hash are those of the bytes stored, line ends included.
  for (const auto& log : win_logs) {
    const std::string stored = read_file(log.path);
    EXPECT_EQ(log.size, stored.size());
    EXPECT_EQ(log.sha256, util::sha256::hex_of(stored));
  }
  // No temporary file is left beside the logs.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(win.path()), std::filesystem::directory_iterator()), 2);

  TempDir empty;
  EXPECT_TRUE(sei::write_day_gps_logs({}, empty.path()).empty());
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
  EXPECT_THROW(sei::write_day_gps_logs(points, dir.path() / "missing"), std::system_error);
}
