#pragma once
// External drives: detection, the path guard, folder listings and drive checks. Nothing here
// keeps state between calls, starts a thread, writes a file or logs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/storage/fs_ops.h"
#include "platform/os.h"
#include "platform/sysstats.h"

namespace core::storage::drives {

using json = nlohmann::ordered_json;

// ---- Drive detection ----------------------------------------------------------------------

// The platform values that decide which partitions are external; tests of the Windows and
// macOS rules pass their own.
struct HostRules {
  platform::os::Os system = platform::os::Os::linux_os;
  // Windows: the SystemDrive variable, absent when it is not set.
  std::optional<std::string> system_drive;
  // macOS: runs the disk utility's "info" on a device and says whether it is external
  // (the 5-second limit and the line rules live behind it). Unset: nothing is external.
  std::function<bool(const std::string& device)> is_external_mac;
};

// The running system's rules (SystemDrive read now; on macOS the disk utility asked per device).
HostRules host_rules();

inline const std::vector<std::string> UNITS = {"B", "KB", "MB", "GB", "TB"};
inline constexpr const char* LAST_UNIT = "PB";
inline constexpr const char* MAC_MOUNT_PREFIX = "/Volumes/";
inline const std::vector<std::string> WINDOWS_SKIPPED_DRIVE_TYPES = {"cdrom", "remote", "ramdisk"};
inline constexpr const char* SYSTEM_DRIVE_VARIABLE = "SystemDrive";
inline constexpr const char* DEFAULT_SYSTEM_DRIVE = "C:";
inline const std::vector<std::string> LINUX_MOUNT_PREFIXES = {"/media/", "/mnt/"};

// DriveRecord list {"path","name","device","total","used","free","percent"}, in the order of
// the partition list. Throws only when the partition list itself cannot be obtained.
json get_drives();
json get_drives(const platform::sysstats::SysStats& stats, const HostRules& rules);

// The "path" of each record of a fresh get_drives(), in order.
std::vector<std::string> external_roots();
std::vector<std::string> external_roots(const platform::sysstats::SysStats& stats, const HostRules& rules);

// "1.5 KB": one decimal, ties to even, the unit chosen before rounding.
std::string fmt_size(double size);

// The used share in per cent, rounded to one decimal with ties to even; 0 for a zero divisor.
double usage_percent(const platform::sysstats::DiskUsage& usage, platform::os::Os system);

// ---- Path guard ---------------------------------------------------------------------------

// The resolved form of `path` when some root admits it (it stays under the root as written and
// once resolved, and no component below the root is link-like; with `regular_file` it must also
// be a regular file), else nothing. Never fails because of the file system.
std::optional<std::string> safe_external_path(const std::string& path, const std::vector<std::string>& roots,
                                              bool regular_file = false);

// True when the status of `path` itself cannot be read or it is a symbolic link (on Windows
// also any reparse point: junctions, mount points).
bool _is_link_like(const std::string& path);

// b's anchor equals a's and a's names are a leading run of b's (b equal to a included);
// `fold_case` compares both sides lower-cased, as Windows does.
bool lexically_under(const fs::AbsoluteForm& b, const fs::AbsoluteForm& a, bool fold_case = false);

// What the guard asks of a file system. The host's is host_guard_fs(); tests of the Windows
// rules inject one of their own.
struct GuardFs {
  std::function<std::optional<fs::AbsoluteForm>(const std::string&)> absolute_form;
  std::function<std::optional<std::string>(const std::string&)> resolve_strict;
  std::function<bool(const std::string&)> is_link_like;
  std::function<bool(const std::string&)> is_regular_file;  // following links
  bool fold_case = false;
  // The whole link walk below a lexical root at once (fs::link_free_below); unset, each step's
  // text is tested with is_link_like.
  std::function<bool(const std::string& root, const std::vector<std::string>& names)> link_free_below;
};
const GuardFs& host_guard_fs();

std::optional<std::string> safe_external_path(const std::string& path, const std::vector<std::string>& roots,
                                              bool regular_file, const GuardFs& gfs);

// The walk of the listings, the scan and the deletion below a guarded folder: subfolders not
// hidden and admitted by the guard, entered in code-point order of their names; each folder's
// file names handed to `on_file` in that order (hidden ones included).
void walk_admitted(const std::string& top, const std::vector<std::string>& roots,
                   const std::function<void(const std::string& folder, const std::string& name)>& on_file);

// ---- Folder listing and drive checks ------------------------------------------------------

inline constexpr const char* TESLA_FOLDER_NAME = "teslacam";
inline constexpr const char* RECENT_FOLDER_NAME = "recentclips";

// FileItem {"name","path","is_dir","size","size_bytes","type","modified"}.
json _file_item(const std::string& name, const std::string& path, const fs::Status& st, bool is_dir);

// One folder level, folders first, then by lower-cased name; empty on refusal or failure.
json list_files(const std::string& path, const std::vector<std::string>& roots);
// Every admissible regular file below the folder, each folder's files before its subfolders'.
json list_all_files(const std::string& path, const std::vector<std::string>& roots);
// The guard admits the path and the folder can be listed completely.
bool is_drive_readable(const std::string& path, const std::vector<std::string>& roots);
// {"ok", "reason"}: reason null, "unreadable", "no_teslacam" or "no_recentclips".
json check_tesla_structure(const std::string& path, const std::vector<std::string>& roots);

// "%Y-%m-%d  %H:%M" of a time in seconds since the epoch, in the local time zone.
std::string format_modified(std::int64_t seconds);

}  // namespace core::storage::drives
