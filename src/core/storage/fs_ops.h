#pragma once
// File-system primitives shared by the drive listings, the path guard, the clip scan and the
// deletion. Nothing here throws for a file-system failure: a failed read is an empty optional.
// Paths are UTF-8 text on every system. On Windows every reparse point (symbolic link, junction,
// mount point) counts as a link.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace core::storage::fs {

struct Status {
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;      // a link (on Windows any reparse point); never when following
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;   // seconds since the epoch
  std::int64_t mtime_nsec = 0;  // fraction of the second, 0..999999999
};

// Status of `path`; `follow` false reads the last component itself (a link is not followed).
std::optional<Status> stat(const std::string& path, bool follow);

// One entry of a folder listing, its kind read without following a link except where named.
struct Entry {
  std::string name;
  bool is_dir = false;          // a folder, the entry itself (a link to a folder is not)
  bool is_symlink = false;      // the entry itself is a symbolic link (on Windows any reparse point)
  bool leads_to_dir = false;    // a folder, or a link that leads to one
};

// The whole listing of a folder in the order the file system gives it (no "." or ".."), or
// nothing when the folder cannot be opened or the listing breaks off part-way.
std::optional<std::vector<Entry>> list_dir(const std::string& path);

// A name beginning with "." (hidden by convention).
inline bool is_hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

// `folder` and `name` joined by one separator: "/", on Windows a backslash (none is added after
// a trailing "/", nor on Windows after a trailing backslash).
std::string join(const std::string& folder, const std::string& name);

// The name's extension with its dot (".mp4"): the text from the last "." on, when that dot is
// neither the first nor the last character; otherwise nothing.
std::optional<std::string> extension(std::string_view name);

// Unicode lower case, code point by code point (simple case mapping); invalid UTF-8 bytes are
// kept as they are.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// The absolute form of a path: made absolute against the current folder, then split into its
// anchor and names; repeated separators, a trailing separator and "." names are dropped, ".." is
// kept as written, the letter case is unchanged.
struct AbsoluteForm {
  std::string anchor;               // "/"; on Windows "C:\" or "\\server\share\"
  std::vector<std::string> names;
  char separator = '/';
  std::string text() const;         // anchor followed by the names joined with the separator
};
// The pure rule: `cwd` is the current folder, itself absolute by the rules of `os` (Windows's,
// else POSIX's). On Windows both "/" and "\" separate names; "\x" takes the current folder's
// drive, and "D:x" the current folder when it is on D, else the root of D.
AbsoluteForm absolute_form_in(const std::string& path, const std::string& cwd, platform::os::Os os);
// The host's form against the process's current folder; nothing when that is unknown.
std::optional<AbsoluteForm> absolute_form(const std::string& path);
// Whether the host compares names without regard to letter case (Windows).
bool host_folds_case();

// Every link followed, "." and ".." resolved against the real folders, every component required
// to exist; nothing when any of that fails. On Windows the result has each name in its stored
// letter case, in the forms "C:\..." and "\\server\share\..." (no "\\?\" prefix). On POSIX
// systems each name is read relative to the folder reached before it, so the cost follows the
// number of names (and links met), not its square.
std::optional<std::string> resolve_strict(const std::string& path);

// Whether no name of `names`, taken in turn below the folder `root` (an absolute path, trusted
// with whatever links lead to it), is a link or has a status that cannot be read: the path guard's
// link walk. `names` may hold "..", stepped through like any other name. Each name is read
// relative to the folder of the one before (POSIX), so one walk costs the number of names.
bool link_free_below(const std::string& root, const std::vector<std::string>& names);

// Removes the regular file at `resolved`, an absolute path without "." or ".." names and without
// links (the path guard's answer). Each folder from the file-system root down is opened without
// following a link, and the last name is checked and removed relative to the folder so opened,
// so that a folder swapped for a link after the guard's check cannot carry the removal elsewhere.
// (On Windows each folder is held open, not shared for deletion, so it cannot be renamed or
// replaced until the file, opened itself and checked on its handle, is removed.)
// False, with nothing removed, when a folder on the way is now a link or no folder, the last name
// is no regular file, or the system refuses the removal.
bool remove_regular_file(const std::string& resolved);

}  // namespace core::storage::fs
