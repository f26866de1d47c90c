// Deletion of recent clips: the listing by age and the removal, which re-checks every path.
#include <algorithm>
#include <stdexcept>

#include "core/storage/drives.h"
#include "core/storage/footage.h"

namespace core::storage::footage {
namespace {

// One path of the page's list: counts into deleted or failed.
void delete_one(const std::string& path, const std::vector<std::string>& roots, std::int64_t& deleted,
                std::int64_t& failed) {
  // The guard hands back the resolved path, and all later checks and the removal use that one, not
  // the text the page sent.
  const auto safe_file = drives::safe_external_path(path, roots, true);
  if (!safe_file) {
    ++failed;
    return;
  }
  const auto form = fs::absolute_form(*safe_file);
  // A path without a last component leaves this empty, which is_video_name refuses, so it counts
  // as failed.
  const std::string last = form && !form->names.empty() ? form->names.back() : std::string();
  // Lying on an external drive is not enough: the file must also be a video below a recent-clips
  // folder.
  if (!is_video_name(last) || !_inside_recent_clips(*safe_file)) {
    ++failed;
    return;
  }
  // Not unlink(safe_file): that would resolve the folders again, and one swapped for a link since
  // the guard's check would lead the removal off the drive.
  if (fs::remove_regular_file(*safe_file)) {
    ++deleted;
  } else {
    ++failed;
  }
}

json delete_result(std::int64_t deleted, std::int64_t failed) {
  json result;
  result["deleted"] = deleted;
  result["failed"] = failed;
  return result;
}

}  // namespace

bool _inside_recent_clips(const std::string& path) {
  const auto form = fs::absolute_form(path);
  if (!form) return false;
  std::vector<std::string> parts;
  parts.push_back(fs::lower(form->anchor));
  for (const auto& name : form->names) parts.push_back(fs::lower(name));
  // The anchor was pushed first, so there is always an element to remove, even for a path with no
  // names.
  parts.pop_back();  // the file itself does not count
  bool recent = false;
  for (const auto& part : parts) {
    // An excluded folder wins wherever it stands: "/x/RecentClips/SavedClips/a.mp4" returns false
    // although a recent-clips folder comes before it.
    if (EXCLUDED_FOLDER_NAMES.count(part) > 0) return false;
    if (part == drives::RECENT_FOLDER_NAME) recent = true;
  }
  return recent;
}

json list_deletable_clips(const std::string& drive_path, const std::vector<std::string>& roots,
                          std::optional<std::int64_t> older_than_days,
                          std::optional<std::chrono::year_month_day> today) {
  json clips = json::array();
  const auto safe_path = drives::safe_external_path(drive_path, roots);
  if (!safe_path) return clips;
  const auto recent_root = _find_recent_clips_root(*safe_path);
  if (!recent_root) return clips;
  // Both ends of the age are calendar days, so the hour of the call or of the recording does not
  // matter.
  const std::chrono::sys_days today_days{today ? *today : local_date(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()))};

  drives::walk_admitted(*recent_root, roots, [&](const std::string& folder, const std::string& name) {
    if (fs::is_hidden(name) || !is_video_name(name)) return;
    // The listing applies the same guard as delete_one, and it reports the guarded path for the
    // later deletion request.
    const auto guarded = drives::safe_external_path(fs::join(folder, name), roots, true);
    if (!guarded) return;
    const auto st = fs::stat(*guarded, true);
    if (!st) return;
    if (older_than_days) {
      const auto age = (today_days - std::chrono::sys_days{_clip_day(name, *st)}).count();
      // The limit is inclusive: with 7 days and today the 10th, a clip of the 3rd has age 7 and is
      // listed, one of the 4th is not. A clip dated in the future has a negative age, so even a
      // limit of 0 leaves it out.
      if (age < *older_than_days) return;
    }
    json clip;
    clip["name"] = name;
    clip["path"] = *guarded;
    clip["size_bytes"] = st->size;
    clips.push_back(std::move(clip));
  });
  return clips;
}

json delete_clips(const std::vector<std::string>& paths, const std::vector<std::string>& roots) {
  std::int64_t deleted = 0, failed = 0;
  // Each path adds to exactly one counter. A path given twice counts as deleted and then as
  // failed, since the file is gone by the second time.
  for (const auto& path : paths) delete_one(path, roots, deleted, failed);
  return delete_result(deleted, failed);
}

json delete_clips(const json& paths, const std::vector<std::string>& roots) {
  // The shape of the list is checked before any clip is removed; the entries are checked one at a
  // time in the loop.
  if (!paths.is_array()) throw std::invalid_argument("paths must be a list of text");
  std::int64_t deleted = 0, failed = 0;
  for (const auto& entry : paths) {
    if (!entry.is_string()) throw std::invalid_argument("every path must be text");
    delete_one(entry.get<std::string>(), roots, deleted, failed);
  }
  return delete_result(deleted, failed);
}

}  // namespace core::storage::footage
