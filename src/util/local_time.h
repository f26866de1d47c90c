#pragma once
#include <ctime>
#include <optional>

namespace util::local_time {

// A moment in the computer's time zone: the calendar fields and the offset from UTC in force
// at that moment (seconds east of UTC, daylight saving included).
struct Reading {
  std::tm fields{};
  long utc_offset_seconds = 0;
};

// Nothing when the C library refuses the moment (on Windows anything before 1970 or after the
// year 3000). The zone is the one the C library last read; see reread_zone().
std::optional<Reading> local(std::time_t t);

// The calendar fields of `t` in UTC; nothing outside the C library's range.
std::optional<std::tm> utc(std::time_t t);

// Makes the next conversion read TZ again: the C library reads it once and keeps it otherwise.
void reread_zone();

}  // namespace util::local_time
