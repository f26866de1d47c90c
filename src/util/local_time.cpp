#include "util/local_time.h"

#include <chrono>

namespace util::local_time {
namespace {

#ifdef _WIN32
// The fields read as if they were UTC, minus the moment itself: the offset. Windows' struct tm
// has no member that carries it.
long offset_of(const std::tm& fields, std::time_t t) {
  using namespace std::chrono;
  const sys_days day{year{fields.tm_year + 1900} / month{static_cast<unsigned>(fields.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(fields.tm_mday)}};
  const long long as_utc = static_cast<long long>(day.time_since_epoch().count()) * 86400LL +
                           fields.tm_hour * 3600LL + fields.tm_min * 60LL + fields.tm_sec;
  return static_cast<long>(as_utc - static_cast<long long>(t));
}
#endif

}  // namespace

std::optional<Reading> local(std::time_t t) {
  Reading r;
#ifdef _WIN32
  if (::localtime_s(&r.fields, &t) != 0) return std::nullopt;
  r.utc_offset_seconds = offset_of(r.fields, t);
#else
  if (::localtime_r(&t, &r.fields) == nullptr) return std::nullopt;
  r.utc_offset_seconds = r.fields.tm_gmtoff;
#endif
  return r;
}

std::optional<std::tm> utc(std::time_t t) {
  std::tm fields{};
#ifdef _WIN32
  if (::gmtime_s(&fields, &t) != 0) return std::nullopt;
#else
  if (::gmtime_r(&t, &fields) == nullptr) return std::nullopt;
#endif
  return fields;
}

void reread_zone() {
#ifdef _WIN32
  ::_tzset();
#else
  ::tzset();
#endif
}

}  // namespace util::local_time
