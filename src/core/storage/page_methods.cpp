/*
 * Binds the state in Storage to the drive, footage and upload operations, so callers pass only the
 * page's own arguments. Calls that take a path, clips or minute groups also hand over a root list
 * built afresh by roots(), and the called operation gets that list to check against. Nothing is
 * cached between calls. The day limit is decoded separately by from_json, which clamps
 * out-of-range numbers instead of wrapping them.
 */
#include "core/storage/page_methods.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/footage_prepare.h"
#include "core/storage/s3_upload.h"
#include "platform/bridge_method.h"

namespace core::storage::page_methods {
namespace {

std::vector<std::string> roots(const Storage& storage) {
  return drives::external_roots(storage.stats, drives::host_rules());
}

// The staging folder of this data folder; nothing (the default) when the data folder is unknown.
std::optional<std::string> staging_dir(const Storage& storage) {
  if (storage.data_dir.empty()) return std::nullopt;
  return (storage.data_dir / "upload_staging").string();
}

}  // namespace

void from_json(const json& value, DayLimit& limit) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  if (value.is_null()) {
    // Null leaves the limit empty, which is distinct from 0.
    limit.days = std::nullopt;
  } else if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    limit.days = n > static_cast<std::uint64_t>(highest) ? highest : static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    limit.days = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    // Infinities need no such test, as they land in the clamps.
    if (std::isnan(d)) throw platform::bridge::wrong_argument("older_than_days", "a number of days or null");
    // Rounds towards positive infinity: 3.5 becomes 4 and -1.5 becomes -1.
    const double whole = std::ceil(d);
    // 2^63 is exact as a double; anything at or beyond it is out of range either way.
    if (whole >= 9223372036854775808.0) {
      limit.days = highest;
    } else if (whole < -9223372036854775808.0) {
      limit.days = lowest;
    } else {
      limit.days = static_cast<std::int64_t>(whole);
    }
  } else {
    throw platform::bridge::wrong_argument("older_than_days", "a number of days or null");
  }
}

json get_drives(Storage& storage) { return drives::get_drives(storage.stats, drives::host_rules()); }

json list_files(Storage& storage, const std::string& path) { return drives::list_files(path, roots(storage)); }

json list_all_files(Storage& storage, const std::string& path) { return drives::list_all_files(path, roots(storage)); }

bool is_drive_readable(Storage& storage, const std::string& path) {
  return drives::is_drive_readable(path, roots(storage));
}

json check_tesla_structure(Storage& storage, const std::string& path) {
  return drives::check_tesla_structure(path, roots(storage));
}

json scan_footage(Storage& storage, const std::string& path) {
  return footage::scan_footage(path, roots(storage), storage.clock());
}

json prepare_upload_set(Storage& storage, const platform::bridge::List& minutes,
                        const platform::bridge::RecordOrNull& thresholds) {
  return footage::prepare_upload_set(minutes.value, roots(storage), staging_dir(storage), thresholds.value);
}

json list_deletable_footage(Storage& storage, const std::string& path, const DayLimit& older_than_days) {
  // Clip ages count from the local calendar date of the injected clock, not from a 24-hour span.
  const auto today = footage::local_date(std::chrono::system_clock::to_time_t(storage.clock()));
  return footage::list_deletable_clips(path, roots(storage), older_than_days.days, today);
}

json delete_footage(Storage& storage, const json& paths) { return footage::delete_clips(paths, roots(storage)); }

int get_cpu_core_count(Storage& storage) { return s3_upload::cpu_core_count(storage.stats); }

json upload_file_bytes(Storage& storage, const std::string& path, const std::string& presigned_url, double cpu_limit) {
  auto allowed = roots(storage);
  const auto staging = staging_dir(storage);
  // Only this call's copy of the roots gains the staging folder; listing and deleting never
  // receive it as a root. The fallback applies when data_dir is empty.
  allowed.push_back(staging ? *staging : footage::STAGING_DIR());
  return s3_upload::upload_file(storage.stats, path, presigned_url, storage.cancel_upload, cpu_limit, allowed);
}

}  // namespace core::storage::page_methods
