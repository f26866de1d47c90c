// The recent-clips scan: which clips of a drive may be uploaded.
#include <algorithm>

#include "core/storage/drives.h"
#include "core/storage/folder_walk.h"
#include "core/storage/footage.h"
#include "util/local_time.h"

namespace core::storage::footage {
namespace {

// Seconds pass through local_wall before the fraction is added, so the cutoff and the file times
// sit on one wall-clock scale; 1999 ns adds 1 microsecond.
std::int64_t wall_micros(std::int64_t seconds, std::int64_t nanos) { return local_wall(seconds) * 1000000LL + nanos / 1000; }

}  // namespace

// Only the extension is case-folded. A name that is nothing but a dot and letters has no
// extension, so it is refused.
bool is_video_name(const std::string& name) {
  const auto ext = fs::extension(name);
  return ext && fs::lower(*ext) == VIDEO_EXT;
}

// The callback steers the walk by trimming folder.dirs. The name of drive_path itself is not
// tested, only those of folders below it.
std::optional<std::string> _find_recent_clips_root(const std::string& drive_path) {
  std::optional<std::string> found;
  folder_walk::walk(drive_path, [&](folder_walk::Folder& folder) {
    if (found) {
      folder.dirs.clear();
      return;
    }
    std::erase_if(folder.dirs, fs::is_hidden);
    for (const auto& d : folder.dirs) {
      if (fs::lower(d) == drives::RECENT_FOLDER_NAME) {
        found = fs::join(folder.path, d);
        folder.dirs.clear();
        return;
      }
    }
    // Runs after the match loop, so an excluded name can't hide a match in the same folder.
    std::erase_if(folder.dirs, [](const std::string& d) { return EXCLUDED_FOLDER_NAMES.count(fs::lower(d)) > 0; });
  });
  return found;
}

json scan_footage(const std::string& drive_path, const std::vector<std::string>& roots) {
  return scan_footage(drive_path, roots, std::chrono::system_clock::now());
}

json scan_footage(const std::string& drive_path, const std::vector<std::string>& roots,
                  std::chrono::system_clock::time_point now) {
  const auto safe_path = drives::safe_external_path(drive_path, roots);
  if (!safe_path) return EMPTY_SCAN();
  const auto recent_root = _find_recent_clips_root(*safe_path);
  if (!recent_root) return EMPTY_SCAN();

  // Must precede the first wall_micros call, so that the cutoff and the file times follow the same
  // reread.
  util::local_time::reread_zone();
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Rounds down, also before the epoch: -1 microsecond gives second -1, leaving a fraction of
  // 999999.
  const std::int64_t now_s = now_us / 1000000 - (now_us % 1000000 < 0 ? 1 : 0);
  const std::int64_t cutoff = wall_micros(now_s, (now_us - now_s * 1000000) * 1000) -
                              static_cast<std::int64_t>(MAX_AGE_DAYS) * 86400LL * 1000000LL;

  json eligible = json::array();
  std::int64_t too_old = 0;
  std::int64_t total_scanned = 0;
  std::set<std::string> seen;
  drives::walk_admitted(*recent_root, roots, [&](const std::string& folder, const std::string& name) {
    if (fs::is_hidden(name) || !is_video_name(name) || seen.count(name) > 0) return;
    const auto guarded = drives::safe_external_path(fs::join(folder, name), roots, true);
    if (!guarded) return;
    const auto st = fs::stat(*guarded, true);
    if (!st) return;
    // Only a copy that could be read holds the name; a later copy may stand in otherwise.
    seen.insert(name);
    ++total_scanned;
    // A clip exactly at the cutoff stays eligible. A too-old copy already holds its name, so a
    // newer copy met later is skipped.
    if (wall_micros(st->mtime_sec, st->mtime_nsec) < cutoff) {
      ++too_old;
      return;
    }
    json item = _eligible_item(name, *guarded, st->size, "recent", _clip_ts(name, *st));
    // A part that is not found leaves its key out of the item instead of setting it to null.
    const auto [minute, camera] = _minute_and_camera(name);
    if (minute) item["minute"] = *minute;
    if (camera) item["camera"] = *camera;
    eligible.push_back(std::move(item));
  });

  json result;
  result["eligible"] = std::move(eligible);
  // Clip contents are not read here, so the last two counts stay 0; total_scanned equals too_old
  // plus the number of eligible items.
  result["skipped"] = {{"too_old", too_old}, {"encrypted", 0}, {"no_valid_sei", 0}};
  result["total_scanned"] = total_scanned;
  return result;
}

}  // namespace core::storage::footage
