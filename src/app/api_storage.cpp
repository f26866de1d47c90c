// The bridge methods of the dashcam storage: each takes the external-drive roots at the moment
// of the call and forwards to one storage operation; the network-speed sample and the upload
// cancellation event are the bridge's own.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>

#include "app/api.h"
#include "core/device.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/footage_prepare.h"
#include "core/storage/s3_upload.h"
#include "platform/sysstats.h"

namespace app::api {
namespace {

namespace drives = core::storage::drives;
namespace footage = core::storage::footage;

std::string text_arg(const json& value, const char* name) {
  if (!value.is_string()) throw std::invalid_argument(std::string(name) + " must be text");
  return value.get<std::string>();
}

// The page's day count as the listing's whole-day threshold. A clip's age is a whole number of
// days, so "age < d" holds exactly when "age < ceil(d)": a fraction keeps its meaning, and a count
// beyond the int64 range stands for one that no age reaches (or, negative, that every age does).
// Converting the number itself would truncate 3.5 to 3 and turn 1e20 into a value that lists
// every clip, which the page would then delete.
std::optional<std::int64_t> optional_days(const json& value) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(highest) ? highest : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) throw std::invalid_argument("older_than_days must be a number of days or null, got NaN");
    const double whole = std::ceil(d);
    // 2^63 is exact as a double; anything at or beyond it is out of range either way.
    if (whole >= 9223372036854775808.0) return highest;
    if (whole < -9223372036854775808.0) return lowest;
    return static_cast<std::int64_t>(whole);
  }
  throw std::invalid_argument("older_than_days must be a number of days or null, got " +
                              value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::int64_t per_second(std::uint64_t before, std::uint64_t after) {
  // A counter that went back (an interface removed) gives no speed rather than a wrapped one.
  if (after < before) return 0;
  return static_cast<std::int64_t>((after - before) * 2);
}

}  // namespace

json _network_speed(const platform::sysstats::SysStats& stats) {
  const json zero = {{"upload", 0}, {"download", 0}};
  try {
    const auto before = stats.net_io_counters();
    if (!before) return zero;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = stats.net_io_counters();
    if (!after) return zero;
    return {{"upload", per_second(before->bytes_sent, after->bytes_sent)},
            {"download", per_second(before->bytes_recv, after->bytes_recv)}};
  } catch (...) {
    return zero;
  }
}

json Api::get_drives() { return drives::get_drives(); }

json Api::list_files(const json& path) { return drives::list_files(text_arg(path, "path"), drives::external_roots()); }

json Api::list_all_files(const json& path) {
  return drives::list_all_files(text_arg(path, "path"), drives::external_roots());
}

json Api::is_drive_readable(const json& path) {
  return drives::is_drive_readable(text_arg(path, "path"), drives::external_roots());
}

json Api::check_tesla_structure(const json& path) {
  return drives::check_tesla_structure(text_arg(path, "path"), drives::external_roots());
}

json Api::scan_footage(const json& path) {
  return footage::scan_footage(text_arg(path, "path"), drives::external_roots());
}

json Api::prepare_upload_set(const json& minutes, const json& thresholds) {
  return footage::prepare_upload_set(minutes, drives::external_roots(), std::nullopt, thresholds);
}

json Api::list_deletable_footage(const json& path, const json& older_than_days) {
  return footage::list_deletable_clips(text_arg(path, "path"), drives::external_roots(), optional_days(older_than_days));
}

json Api::delete_footage(const json& paths) { return footage::delete_clips(paths, drives::external_roots()); }

json Api::get_network_speed() { return _network_speed(platform::sysstats::system_sysstats()); }

json Api::get_device_mac() { return core::device::device_mac(); }

json Api::get_cpu_core_count() { return core::storage::s3_upload::cpu_core_count(); }

json Api::start_upload_batch() {
  _cancel_upload.clear();
  return nullptr;
}

json Api::cancel_upload() {
  _cancel_upload.set();
  return nullptr;
}

json Api::upload_file_bytes(const json& path, const json& presigned_url, const json& cpu_limit) {
  auto roots = drives::external_roots();
  roots.push_back(footage::STAGING_DIR());
  if (!cpu_limit.is_number()) throw std::invalid_argument("cpu_limit must be a number");
  return core::storage::s3_upload::upload_file(text_arg(path, "path"), text_arg(presigned_url, "presigned_url"),
                                               _cancel_upload, cpu_limit.get<double>(), roots);
}

}  // namespace app::api
