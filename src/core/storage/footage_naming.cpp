// Clip naming, capture times and the upload item shared by the scan, the deletion and the
// upload-set preparation.
#include <ctime>

#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "util/local_time.h"

namespace core::storage::footage {
namespace {

// Turns clip names and modification times into calendar days and instants. The parsers accept only
// fixed-width text with a real date, and _clip_ts and _clip_day fall back to the file's
// modification time when the name does not parse. local_to_epoch inverts local_wall by trying
// offsets, and both rest on the time zone the C library last read. Callers of digits must check
// the length first, because it indexes the text without a bounds test.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::optional<std::chrono::year_month_day> date_at_start(std::string_view text) {
  int y = 0, m = 0, d = 0;
  // The size test must stay first: it protects the fixed positions read after it.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, m) || !digits(text, 8, 2, d)) return std::nullopt;
  if (y < 1) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Catches what digits alone cannot, such as month 13 or February 30.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::int64_t as_utc(const WallTime& w) {
  const std::chrono::sys_days date{std::chrono::year{w.year} / std::chrono::month{static_cast<unsigned>(w.month)} /
                                   std::chrono::day{static_cast<unsigned>(w.day)}};
  // Example: 1970-01-02 01:00:00 is one day and one hour, 86400 + 3600 = 90000.
  return date.time_since_epoch().count() * 86400LL + w.hour * 3600LL + w.minute * 60LL + w.second;
}

}  // namespace

std::int64_t local_wall(std::int64_t u) {
  const auto local = util::local_time::local(static_cast<std::time_t>(u));
  // Returning the input means an offset of zero, which is what makes such a moment read as UTC.
  if (!local) return u;
  const std::tm& tm = local->fields;
  return as_utc(WallTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

json EMPTY_SCAN() {
  json result;
  result["eligible"] = json::array();
  result["skipped"] = {{"too_old", 0}, {"encrypted", 0}, {"no_valid_sei", 0}};
  result["total_scanned"] = 0;
  return result;
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  // date_at_start ignores whatever follows the tenth character, so the exact length is enforced
  // here.
  if (text.size() != 10) return std::nullopt;
  return date_at_start(text);
}

std::optional<WallTime> parse_datetime(std::string_view text) {
  if (text.size() != 19 || text[10] != '_' || text[13] != '-' || text[16] != '-') return std::nullopt;
  const auto date = date_at_start(text);
  if (!date) return std::nullopt;
  WallTime w;
  if (!digits(text, 11, 2, w.hour) || !digits(text, 14, 2, w.minute) || !digits(text, 17, 2, w.second)) {
    return std::nullopt;
  }
  // digits admits any two-digit number, so the ranges are checked here; a second of 60 is refused.
  if (w.hour > 23 || w.minute > 59 || w.second > 59) return std::nullopt;
  w.year = static_cast<int>(date->year());
  w.month = static_cast<int>(static_cast<unsigned>(date->month()));
  w.day = static_cast<int>(static_cast<unsigned>(date->day()));
  return w;
}

std::string stem(std::string_view name) {
  const auto ext = fs::extension(name);
  return std::string(ext ? name.substr(0, name.size() - ext->size()) : name);
}

std::pair<std::optional<std::string>, std::optional<std::string>> _minute_and_camera(std::string_view name) {
  const std::string s = stem(name);
  // The first 20 characters are ASCII once they pass, so byte and character counts agree.
  if (!parse_datetime(std::string_view(s).substr(0, 19))) return {std::nullopt, std::nullopt};
  // At least one character must follow the dash. Example: "2024-01-05_10-20-30-front.mp4" gives
  // the minute "2024-01-05_10-20-30" and the camera "front".
  if (s.size() < 21 || s[19] != '-') return {std::nullopt, std::nullopt};
  return {s.substr(0, 19), s.substr(20)};
}

std::chrono::year_month_day local_date(std::int64_t seconds) {
  util::local_time::reread_zone();
  const auto local = util::local_time::local(static_cast<std::time_t>(seconds));
  if (!local) {
    // As local_wall(): outside the C library's range the UTC date stands in.
    const std::chrono::sys_seconds utc{std::chrono::seconds{seconds}};
    // floor matters before 1970: second -1 belongs to 1969-12-31, while a truncating cast would
    // give 1970-01-01.
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(utc)};
  }
  const std::tm& tm = local->fields;
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::int64_t local_to_epoch(const WallTime& wall) {
  // The zone is read once here and local_wall does not reread it, so all the trial readings below
  // use the same rules.
  util::local_time::reread_zone();
  // Solve local_wall(u) == t for u. Of two solutions (a repeated hour) take the earlier; in a
  // skipped hour take the reading with the offset that held before the change.
  const std::int64_t t = as_utc(wall);
  // First guess: the offset in force at t taken as if it were UTC. It can be wrong near a change,
  // so u1 is read back and compared.
  const std::int64_t a = local_wall(t) - t;
  const std::int64_t u1 = t - a;
  const std::int64_t t1 = local_wall(u1);
  std::int64_t b = 0;
  if (t1 == t) {
    const std::int64_t u2 = u1 - 86400;
    // The guess fits, but the hour may occur twice, so the offset of a day earlier is tried too.
    // Example: the clock goes from +2 to +1 at 01:00 UTC and t is 02:30. Then a is 1 h and u1 is
    // 01:30 UTC, b is 2 h and u2 is 00:30 UTC, which also reads 02:30 and is returned as the
    // earlier one.
    b = local_wall(u2) - u2;
    if (a == b) return u1;
  } else {
    b = t1 - u1;
  }
  const std::int64_t u2 = t - b;
  if (local_wall(u2) == t) return u2;
  // The offset changed within the past day but t occurs only once, so the first guess stands.
  if (t1 == t) return u1;
  // Neither guess reads back as t, so the hour was skipped. Example: +1 becomes +2 at 01:00 UTC
  // and t is 02:30. The candidates are 00:30 and 01:30 UTC, and the later one is t less the old
  // offset of 1 h.
  return std::max(u1, u2);
}

std::int64_t _clip_ts(std::string_view name, const fs::Status& st) {
  if (const auto wall = parse_datetime(name.substr(0, std::min<std::size_t>(19, name.size())))) {
    return local_to_epoch(*wall);
  }
  return st.mtime_sec;
}

std::chrono::year_month_day _clip_day(std::string_view name, const fs::Status& st) {
  // Only the date part has to be valid: a name with a good date and a bad time keeps its day from
  // the name, while _clip_ts uses the modification time.
  if (const auto day = parse_date(name.substr(0, std::min<std::size_t>(10, name.size())))) return *day;
  return local_date(st.mtime_sec);
}

json _eligible_item(const std::string& name, const std::string& path, std::uint64_t size_bytes,
                    const std::string& file_type, std::int64_t ts) {
  json item;
  item["name"] = name;
  item["path"] = path;
  item["size"] = drives::fmt_size(static_cast<double>(size_bytes));
  item["size_bytes"] = size_bytes;
  item["type"] = file_type;
  item["ts"] = ts;
  // The null entries fix the place of both keys in the ordered record; callers that assign them
  // later do not change the order.
  item["minute"] = nullptr;
  item["camera"] = nullptr;
  return item;
}

}  // namespace core::storage::footage
