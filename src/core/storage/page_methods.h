#pragma once
// The page's methods over the dashcam storage: each takes the external-drive roots at the moment
// of the call and forwards to one storage operation. Arguments arrive decoded; the page's minute
// groups and path lists stay JSON, since the storage code checks their entries one by one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/bridge_method.h"
#include "platform/sysstats.h"
#include "util/event.h"

namespace core::storage::page_methods {

using json = nlohmann::ordered_json;

struct Storage {
  const platform::sysstats::SysStats& stats;
  std::function<std::chrono::system_clock::time_point()> clock;
  // The data folder the staging folder lies in; the empty path when it is unknown (the default
  // staging folder is then used, as ever).
  std::filesystem::path data_dir;
  // The one upload-cancellation event every upload of the bridge watches.
  const util::Event& cancel_upload;
};

// The page's day count as the listing's whole-day threshold; nothing when the page gave null.
// A clip's age is a whole number of days, so "age < d" holds exactly when "age < ceil(d)": a
// fraction keeps its meaning, and a count beyond the int64 range stands for one that no age
// reaches (or, negative, that every age does). Converting the number itself would truncate 3.5
// to 3 and turn 1e20 into a value that lists every clip, which the page would then delete.
struct DayLimit {
  std::optional<std::int64_t> days;
};
// Throws std::invalid_argument for anything but a number or null.
void from_json(const json& value, DayLimit& limit);

json get_drives(Storage& storage);
json list_files(Storage& storage, const std::string& path);
json list_all_files(Storage& storage, const std::string& path);
bool is_drive_readable(Storage& storage, const std::string& path);
json check_tesla_structure(Storage& storage, const std::string& path);
json scan_footage(Storage& storage, const std::string& path);
// The minutes must be a list and the thresholds a record or null (null and {} take the
// built-in defaults); the minutes' entries are checked while they are prepared.
json prepare_upload_set(Storage& storage, const platform::bridge::List& minutes,
                        const platform::bridge::RecordOrNull& thresholds);
json list_deletable_footage(Storage& storage, const std::string& path, const DayLimit& older_than_days);
json delete_footage(Storage& storage, const json& paths);
int get_cpu_core_count(Storage& storage);
// The staging folder is among the upload roots, so a prepared file can be sent.
json upload_file_bytes(Storage& storage, const std::string& path, const std::string& presigned_url, double cpu_limit);

}  // namespace core::storage::page_methods
