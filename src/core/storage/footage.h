#pragma once
// The car's recent clips: clip naming, the upload item, the recent-clips scan and the deletion
// of recent clips. Every call works afresh on the file system; nothing is cached.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/storage/fs_ops.h"

namespace core::storage::footage {

using json = nlohmann::ordered_json;

inline constexpr int MAX_AGE_DAYS = 31;
inline constexpr const char* VIDEO_EXT = ".mp4";
inline const std::set<std::string> EXCLUDED_FOLDER_NAMES = {"sentryclips", "savedclips"};

// A new ScanResult with no items and every count 0.
json EMPTY_SCAN();

// ---- Clip naming --------------------------------------------------------------------------

// A local wall-clock date and time as written in a clip name.
struct WallTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Exactly 19 characters "%Y-%m-%d_%H-%M-%S" with a real calendar date (year 0001-9999).
std::optional<WallTime> parse_datetime(std::string_view text);
// Exactly 10 characters "%Y-%m-%d" with a real calendar date.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

// The lower-cased extension of the name is VIDEO_EXT (a name without extension fails).
bool is_video_name(const std::string& name);

// The name without its extension (fs::extension).
std::string stem(std::string_view name);

// (minute stem, camera) of a name following <YYYY-MM-DD_HH-MM-SS>-<camera>.<ext>, else both none.
std::pair<std::optional<std::string>, std::optional<std::string>> _minute_and_camera(std::string_view name);

// The local wall-clock reading at instant `seconds`, counted as seconds as if it were UTC, so
// that two readings compare the way the clock on the wall does. Uses the zone the C library last
// read (util::local_time::reread_zone()); the callers below reread it once per operation. A
// moment the C library cannot convert (before 1970 on Windows) reads as UTC, so that every clip
// still gets a time and an age.
std::int64_t local_wall(std::int64_t seconds);

// The local calendar date at instant `seconds`; the UTC date where local_wall() reads UTC.
std::chrono::year_month_day local_date(std::int64_t seconds);

// Seconds since the epoch of a local wall-clock time, read with that date's daylight-saving
// rules; a time that is skipped or repeated by a change takes the offset in force just before
// the change.
std::int64_t local_to_epoch(const WallTime& wall);

// Capture time: from the first 19 characters of the name when they are a valid date-time, else
// the modification time with its fraction dropped.
std::int64_t _clip_ts(std::string_view name, const fs::Status& st);

// The calendar day of a clip: the first 10 characters of the name when they are a valid date,
// else the local date of its modification time.
std::chrono::year_month_day _clip_day(std::string_view name, const fs::Status& st);

// ---- Upload item --------------------------------------------------------------------------

// UploadItem {"name","path","size","size_bytes","type","ts","minute","camera"}, "minute" and
// "camera" null; callers set them (and add "hash"/"cameras") afterwards.
json _eligible_item(const std::string& name, const std::string& path, std::uint64_t size_bytes,
                    const std::string& file_type, std::int64_t ts);

// ---- Recent-clips scan --------------------------------------------------------------------

// The recent-clips folder below drive_path (never drive_path itself), or none.
std::optional<std::string> _find_recent_clips_root(const std::string& drive_path);

// ScanResult {"eligible","skipped":{"too_old","encrypted","no_valid_sei"},"total_scanned"}.
json scan_footage(const std::string& drive_path, const std::vector<std::string>& roots);
// The same, with the moment the age limit is counted from.
json scan_footage(const std::string& drive_path, const std::vector<std::string>& roots,
                  std::chrono::system_clock::time_point now);

// ---- Clip deletion ------------------------------------------------------------------------

// DeletableClip list {"name","path","size_bytes"} in walk order; null older_than_days lists all.
json list_deletable_clips(const std::string& drive_path, const std::vector<std::string>& roots,
                          std::optional<std::int64_t> older_than_days,
                          std::optional<std::chrono::year_month_day> today = std::nullopt);

// DeleteResult {"deleted","failed"}; every path is checked again before it is removed.
json delete_clips(const std::vector<std::string>& paths, const std::vector<std::string>& roots);
// The page's array as it came: an entry that is not text is a caller fault (std::invalid_argument)
// raised when it is reached; clips removed for earlier entries stay removed.
json delete_clips(const json& paths, const std::vector<std::string>& roots);

// Some folder above the last component is "recentclips" and none is a sentry or saved-clip folder.
bool _inside_recent_clips(const std::string& path);

}  // namespace core::storage::footage

// The upload-set preparation of the same module.
#include "core/storage/footage_prepare.h"  // IWYU pragma: export
