// Folder listings for the page's file tree and the readability and structure checks.
#include <algorithm>
#include <ctime>
#include <map>

#include "core/storage/drives.h"
#include "core/storage/folder_walk.h"
#include "util/local_time.h"

namespace core::storage::drives {
namespace {

// Builds the file records and folder checks of the external drives. The public functions that take
// roots pass the caller's path through safe_external_path first, except walk_admitted, whose top
// must already have been admitted by its caller. list_files gives one level with its folders,
// while list_all_files uses walk_admitted to give a flat list of the files in the whole tree. Both
// build their records with _file_item, and a refused path yields an empty list, false or the
// reason "unreadable".
std::string file_type(const std::string& name) {
  const auto ext = fs::extension(name);
  if (!ext) return "File";
  // The extension carries its dot, which substr(1) drops: "a.mp4" gives "MP4 File".
  return fs::upper(ext->substr(1)) + " File";
}

}  // namespace

std::string format_modified(std::int64_t seconds) {
  util::local_time::reread_zone();  // TZ may have changed since the last conversion
  const auto local = util::local_time::local(static_cast<std::time_t>(seconds));
  // A time the C library cannot convert is shown as empty text; the file itself stays in the
  // listing.
  if (!local) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d  %H:%M", &local->fields);
  return buf;
}

json _file_item(const std::string& name, const std::string& path, const fs::Status& st, bool is_dir) {
  json item;
  item["name"] = name;
  item["path"] = path;
  item["is_dir"] = is_dir;
  // Folders get empty text and a zero count instead of missing keys, so every record has the same
  // fields.
  item["size"] = is_dir ? std::string() : fmt_size(static_cast<double>(st.size));
  item["size_bytes"] = is_dir ? std::uint64_t{0} : st.size;
  item["type"] = is_dir ? std::string("Folder") : file_type(name);
  item["modified"] = format_modified(st.mtime_sec);
  return item;
}

json list_files(const std::string& path, const std::vector<std::string>& roots) {
  json items = json::array();
  const auto folder = safe_external_path(path, roots);
  if (!folder) return items;
  auto entries = fs::list_dir(*folder);
  if (!entries) return items;
  struct Keyed {
    bool not_dir;
    std::string key;
    const fs::Entry* entry;
  };
  std::vector<Keyed> keyed;
  // Keyed points into *entries, so that list must not be changed or moved until the loop below is
  // done.
  for (const auto& e : *entries) keyed.push_back({!e.is_dir, fs::lower(e.name), &e});
  // Folders come before files, each group by lower-cased name: folder "b" precedes file "A.txt".
  // The stable sort keeps names that differ only in case in listing order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.not_dir != b.not_dir) return !a.not_dir;
    return a.key < b.key;  // byte order of UTF-8 is code-point order
  });
  for (const auto& k : keyed) {
    const auto& e = *k.entry;
    if (fs::is_hidden(e.name)) continue;
    const std::string full = fs::join(*folder, e.name);
    // This also drops an entry that vanished after the listing, because _is_link_like answers true
    // when the status cannot be read.
    if (_is_link_like(full)) continue;
    const auto st = fs::stat(full, false);
    if (!st) continue;
    items.push_back(_file_item(e.name, full, *st, st->is_dir));
  }
  return items;
}

void walk_admitted(const std::string& top, const std::vector<std::string>& roots,
                   const std::function<void(const std::string& folder, const std::string& name)>& on_file) {
  folder_walk::walk(top, [&](folder_walk::Folder& folder) {
    std::vector<std::string> kept;
    for (const auto& d : folder.dirs) {
      // Each subfolder is guarded anew, so a link or a folder that leads off the roots is not
      // entered.
      if (fs::is_hidden(d) || !safe_external_path(fs::join(folder.path, d), roots)) continue;
      kept.push_back(d);
    }
    std::sort(kept.begin(), kept.end());  // byte order of UTF-8 is code-point order
    // The walk reads folder.dirs after this visitor returns; replacing the list is what prunes the
    // dropped folders and sets the order of descent.
    folder.dirs = std::move(kept);
    std::vector<std::string> files = folder.files;
    std::sort(files.begin(), files.end());
    for (const auto& name : files) on_file(folder.path, name);
  });
}

json list_all_files(const std::string& path, const std::vector<std::string>& roots) {
  json items = json::array();
  const auto top = safe_external_path(path, roots);
  if (!top) return items;
  walk_admitted(*top, roots, [&](const std::string& folder, const std::string& name) {
    if (fs::is_hidden(name)) return;
    // The last argument demands a regular file, so links to folders, which the walk may hand on in
    // other lists, and special files do not get through.
    const auto file = safe_external_path(fs::join(folder, name), roots, true);
    if (!file) return;
    const auto st = fs::stat(*file, true);
    if (!st) return;
    items.push_back(_file_item(name, *file, *st, false));
  });
  return items;
}

bool is_drive_readable(const std::string& path, const std::vector<std::string>& roots) {
  const auto folder = safe_external_path(path, roots);
  // An empty folder counts as readable: the test is whether a listing came back, not whether it
  // has entries.
  return folder && fs::list_dir(*folder).has_value();
}

json check_tesla_structure(const std::string& path, const std::vector<std::string>& roots) {
  const auto result = [](bool ok, const char* reason) {
    json r;
    r["ok"] = ok;
    r["reason"] = reason == nullptr ? json(nullptr) : json(reason);
    return r;
  };
  const auto folder = safe_external_path(path, roots);
  if (!folder) return result(false, "unreadable");
  const auto entries = fs::list_dir(*folder);
  if (!entries) return result(false, "unreadable");
  std::map<std::string, const fs::Entry*> by_lower;
  // Names are matched without regard to case, so TESLA_FOLDER_NAME has to be lower case. The map
  // points into *entries, which must outlive it.
  for (const auto& e : *entries) by_lower[fs::lower(e.name)] = &e;  // the last listed wins
  const auto tesla = by_lower.find(TESLA_FOLDER_NAME);
  if (tesla == by_lower.end() || !tesla->second->is_dir) return result(false, "no_teslacam");
  // The name is joined as it was listed, not lower-cased, because the file system may tell the two
  // apart.
  const auto inner = fs::list_dir(fs::join(*folder, tesla->second->name));
  if (!inner) return result(false, "unreadable");
  for (const auto& e : *inner) {
    if (e.is_dir && fs::lower(e.name) == RECENT_FOLDER_NAME) return result(true, nullptr);
  }
  return result(false, "no_recentclips");
}

}  // namespace core::storage::drives
