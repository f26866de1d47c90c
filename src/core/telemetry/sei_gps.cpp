// Speed samples, one GPS point per second of video, and one GPS log per local recording day.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>

#include "util/path_text.h"
#include "util/file_bytes.h"
#include "util/local_time.h"
#include "core/telemetry/sei.h"
#include "util/sha256.h"
#include "util/number_format.h"

namespace core::telemetry::sei {
namespace {

// Floor division, so that times before the epoch fall on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so the quotient drops by one when there is a remainder and
  // the signs differ: -1 over 1000 gives 0 and becomes -1, while -2000 over 1000 stays -2.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string local_date(std::int64_t time_ms) {
  const std::int64_t secs = floor_div(time_ms, 1000);
  const auto t = static_cast<std::time_t>(secs);
  // Casting back detects a time_t too narrow for the seconds; that case ends in the same exception
  // as a conversion that yields nothing.
  const auto local = static_cast<std::int64_t>(t) == secs ? util::local_time::local(t) : std::nullopt;
  if (!local) throw std::out_of_range("timestamp out of range for platform localtime()");
  const std::tm& tm = local->fields;
  char buf[32];
  // Four-digit years are what makes the text order of the dates match their calendar order in the
  // day map.
  if (tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) throw std::out_of_range("year is out of range");
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

// Rounds by way of text: the value is formatted and parsed back, so the result is the double that
// this text stands for.
double _round2(double value) { return std::strtod(util::format_fixed2(value).c_str(), nullptr); }

std::vector<double> speed_samples_kmh(const Messages& messages) {
  const std::size_t n = messages.size();
  std::vector<double> out;
  // Has to come before the indices are built, because n - 1 would wrap around for an empty list.
  if (n == 0) return out;
  // First, middle and last message. Five messages give 0, 2, 4; two give 0, 1, 1 and one gives 0,
  // 0, 0. The list is already ascending, so unique, which drops only adjacent repeats, is enough.
  std::vector<std::size_t> indices{0, n / 2, n - 1};
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  for (const std::size_t i : indices) {
    out.push_back(_round2(static_cast<double>(messages[i].vehicle_speed_mps()) * 3.6));
  }
  return out;
}

std::vector<GpsPoint> sample_trip_points(const std::vector<TripClip>& clips) {
  std::vector<GpsPoint> points;
  for (const auto& clip : clips) {
    if (!clip.messages) continue;
    const Messages& messages = *clip.messages;
    // The step counts messages, so an index divided by SEI_FPS is the offset in seconds into the
    // clip. A sample without a fix is dropped, not replaced by a neighbouring message, and leaves
    // a gap.
    for (std::size_t i = 0; i < messages.size(); i += SEI_FPS) {
      const SeiMetadata& m = messages[i];
      if (m.latitude_deg() == 0.0 && m.longitude_deg() == 0.0) continue;  // no fix; -0.0 counts as 0
      // Seconds become milliseconds: a start of 100.5 and an index of 2 * SEI_FPS give 102500.
      const double t = (clip.start + static_cast<double>(i) / SEI_FPS) * 1000.0;
      // Converting a double outside the 64-bit range is undefined, so the bound, just below 2^63,
      // is tested first. The negated comparison also rejects NaN.
      if (!(std::fabs(t) < 9.2e18)) throw std::out_of_range("cannot convert the point's time to an integer");
      const auto ms = static_cast<std::int64_t>(std::trunc(t));
      GpsPoint p;
      p.sys_time = ms;
      p.time = ms;
      p.lat = m.latitude_deg();
      p.lon = m.longitude_deg();
      // Stays in metres per second, unlike the result of speed_samples_kmh.
      p.speed = _round2(static_cast<double>(m.vehicle_speed_mps()));
      points.push_back(p);
    }
  }
  // Points with equal times keep their clip and message order, so the same clips give the same log
  // text and thus the same file name.
  std::stable_sort(points.begin(), points.end(), [](const GpsPoint& a, const GpsPoint& b) { return a.time < b.time; });
  return points;
}

// The line end is left to the caller. A change to the field order or number format also changes
// the log names, which are derived from this text.
std::string _gps_line(const GpsPoint& p) {
  std::string line;
  line += std::to_string(p.sys_time);
  line += ',';
  line += std::to_string(p.time);
  line += ',';
  line += util::format_shortest(p.lat);
  line += ',';
  line += util::format_shortest(p.lon);
  line += ',';
  line += std::to_string(p.alt);
  line += ',';
  line += util::format_shortest(p.speed);
  line += ',';
  line += std::to_string(p.climb);
  line += ',';
  line += std::to_string(p.hor_error);
  line += ',';
  line += std::to_string(p.ver_error);
  return line;
}

// Writes one file per local day and returns the logs in date order. Points keep their given order
// within a day, and an empty list writes nothing.
std::vector<DayLog> _write_day_gps_logs_for(const std::vector<GpsPoint>& points, const std::filesystem::path& out_dir,
                                            platform::os::Os os) {
  util::local_time::reread_zone();  // the zone in force now, as the other local-time readers take it
  // Date text sorts as the dates do.
  std::map<std::string, std::vector<const GpsPoint*>> by_date;
  // The map holds pointers into `points`, which outlives it. Grouping finishes before the first
  // write, so a time that local_date refuses leaves no file behind from this call.
  for (const auto& p : points) by_date[local_date(p.time)].push_back(&p);
  std::vector<DayLog> logs;
  const bool crlf = os == platform::os::Os::windows;
  for (const auto& [date, day_points] : by_date) {
    std::string text;
    for (const GpsPoint* p : day_points) {
      text += _gps_line(*p);
      text += '\n';
    }
    // The name follows the LF text; the bytes written follow the system's text mode.
    const std::string name = date + "-" + util::sha256::hex_of(text).substr(0, 8) + ".log";
    const std::filesystem::path path = out_dir / name;
    std::string stored;
    if (crlf) {
      // Room for one carriage return per point, as each point's line has one line feed.
      stored.reserve(text.size() + day_points.size());
      for (const char c : text) {
        if (c == '\n') stored += '\r';
        stored += c;
      }
    } else {
      stored = std::move(text);
    }
    util::file_bytes::replace(path, stored);
    // Size and hash describe the bytes on disk, so with CRLF this hash differs from the one in the
    // file name.
    logs.push_back({util::path_text::to_utf8(path), stored.size(), util::sha256::hex_of(stored)});
  }
  return logs;
}

std::vector<DayLog> write_day_gps_logs_hashed(const std::vector<GpsPoint>& points,
                                              const std::filesystem::path& out_dir) {
  return _write_day_gps_logs_for(points, out_dir, platform::os::current_os());
}

std::vector<std::string> write_day_gps_logs(const std::vector<GpsPoint>& points,
                                            const std::filesystem::path& out_dir) {
  std::vector<std::string> paths;
  for (auto& log : write_day_gps_logs_hashed(points, out_dir)) paths.push_back(std::move(log.path));
  return paths;
}

}  // namespace core::telemetry::sei
