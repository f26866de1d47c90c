// Drive detection: which partitions are external drives, and their usage records.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/storage/drives.h"
#include "platform/disk_utility.h"

namespace core::storage::drives {

using platform::os::Os;
using platform::sysstats::Partition;

namespace {

// Turns the host's partition list into JSON records of its external drives. get_drives passes each
// partition through is_external under the given HostRules, then asks for its usage and formats the
// result. external_roots reduces those records to mount paths, in the form safe_external_path
// takes as its roots. The overloads without arguments supply the system's own statistics and
// host_rules(); nothing is kept here between calls.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string ascii_lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

double round1(double value) {
  // glibc's printf rounds the exact binary value with ties to even, as the display needs.
  char buf[512];
  // The largest double prints with 309 digits before the point, so 512 bytes hold any value.
  // Example: 47.368 prints as "47.4" and is parsed back to 47.4.
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return std::strtod(buf, nullptr);
}

bool is_external(const platform::sysstats::Partition& part, const HostRules& rules) {
  switch (rules.system) {
    case Os::macos:
      // The volume at the file-system root is never under /Volumes/, so never listed.
      if (!starts_with(part.mountpoint, MAC_MOUNT_PREFIX)) return false;
      // A rule set without the callback lists no macOS volume, since an unset callback is tested
      // before it is called.
      return rules.is_external_mac && rules.is_external_mac(part.device);
    case Os::windows: {
      const std::string opts = ascii_lower(part.opts);
      for (const auto& word : WINDOWS_SKIPPED_DRIVE_TYPES) {
        // One skipped type anywhere in the option text rejects the partition. The match is by
        // substring against lower-cased text, so the listed words must be lower case too.
        if (opts.find(word) != std::string::npos) return false;
      }
      std::string sys = rules.system_drive.value_or(DEFAULT_SYSTEM_DRIVE);
      // The variable may be set but empty. Without this, sys[0] would be the terminating null,
      // match no drive letter, and let the system drive through.
      if (sys.empty()) sys = DEFAULT_SYSTEM_DRIVE;
      if (part.device.empty()) return false;
      const auto up = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
      // Only the first character counts, in either case, so "c:" and "C:" name the same drive.
      return up(part.device[0]) != up(sys[0]);
    }
    case Os::linux_os:
      for (const auto& prefix : LINUX_MOUNT_PREFIXES) {
        if (starts_with(part.mountpoint, prefix)) return true;
      }
      return false;
    case Os::other:
      return false;
  }
  return false;
}

// `root` is `outer` or lies below it (both absolute, as the kernel writes them).
bool root_within(const std::string& root, const std::string& outer) {
  if (outer == "/" || root == outer) return true;
  return root.size() > outer.size() && root.compare(0, outer.size(), outer) == 0 && root[outer.size()] == '/';
}

// A second mount of a drive already shown, or of a folder on it, shows nothing new. Mounts of one
// device with side-by-side roots (separate subvolumes) are each shown.
bool shown_already(const Partition& part, const std::vector<const Partition*>& shown) {
  if (part.file_system.empty()) return false;
  return std::any_of(shown.begin(), shown.end(), [&](const Partition* s) {
    return s->file_system == part.file_system && root_within(part.root, s->root);
  });
}

std::string display_name(const platform::sysstats::Partition& part) {
  std::string mount = part.mountpoint;
  while (!mount.empty() && mount.back() == '/') mount.pop_back();
  // Example: "/media/u/STICK/" loses its trailing slash and gives "STICK". A mount of "/" is empty
  // by now, so the device name is shown instead.
  const auto slash = mount.rfind('/');
  std::string name = slash == std::string::npos ? mount : mount.substr(slash + 1);
  return name.empty() ? part.device : name;
}

}  // namespace

std::string fmt_size(double size) {
  char buf[512];
  for (const auto& unit : UNITS) {
    // Each failed test divides once and moves to the next unit: 1536 becomes 1.5 and is printed
    // with the second entry of UNITS.
    if (size < 1024.0) {
      std::snprintf(buf, sizeof buf, "%.1f %s", size, unit.c_str());
      return buf;
    }
    size /= 1024.0;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", size, LAST_UNIT);
  return buf;
}

double usage_percent(const platform::sysstats::DiskUsage& usage, Os system) {
  // Windows reports used against the whole volume; elsewhere space reserved for the
  // administrator counts in neither used nor free.
  const double divisor = system == Os::windows ? static_cast<double>(usage.total)
                                               : static_cast<double>(usage.used) + static_cast<double>(usage.free);
  // A volume that reports no space at all would otherwise divide zero by zero. Example of the two
  // divisors: with total 100, used 45 and free 50, Windows gives 45.0 and other systems 45 / 95,
  // so 47.4.
  if (divisor == 0) return 0.0;
  return round1(static_cast<double>(usage.used) / divisor * 100.0);
}

json get_drives(const platform::sysstats::SysStats& stats, const HostRules& rules) {
  json drives = json::array();
  const auto parts = stats.disk_partitions();
  // A second mount is merged only into a drive already shown: a drive mounted first where it is
  // never shown (under /run/media, say), or whose first mount cannot be queried, is still shown
  // at its next mount under /media or /mnt.
  std::vector<const Partition*> shown;
  for (const auto& part : parts) {
    if (!is_external(part, rules) || shown_already(part, shown)) continue;
    try {
      const auto usage = stats.disk_usage(part.mountpoint);
      if (!usage) continue;
      json record;
      record["path"] = part.mountpoint;
      record["name"] = display_name(part);
      record["device"] = part.device;
      record["total"] = fmt_size(static_cast<double>(usage->total));
      record["used"] = fmt_size(static_cast<double>(usage->used));
      record["free"] = fmt_size(static_cast<double>(usage->free));
      record["percent"] = usage_percent(*usage, rules.system);
      drives.push_back(std::move(record));
      shown.push_back(&part);
    } catch (const std::exception&) {
      // A partition that cannot be described is left out; the others are still reported.
    }
  }
  return drives;
}

HostRules host_rules() {
  HostRules rules;
  rules.system = platform::os::current_os();
  switch (rules.system) {
    case Os::windows:
      // When the variable is unset the field stays empty, and is_external falls back to
      // DEFAULT_SYSTEM_DRIVE.
      if (const char* drive = std::getenv(SYSTEM_DRIVE_VARIABLE)) rules.system_drive = drive;
      break;
    case Os::macos:
      // Only the disk utility tells a USB volume from an internal one.
      rules.is_external_mac = [](const std::string& device) {
        return platform::disk_utility::is_external(platform::process::system_runner(), device);
      };
      break;
    case Os::linux_os:
    case Os::other:
      break;
  }
  return rules;
}

json get_drives() { return get_drives(platform::sysstats::system_sysstats(), host_rules()); }

std::vector<std::string> external_roots(const platform::sysstats::SysStats& stats, const HostRules& rules) {
  std::vector<std::string> roots;
  // Roots come from the finished records, so a drive whose usage cannot be read is no root either,
  // and the guard then refuses paths on it.
  for (const auto& record : get_drives(stats, rules)) roots.push_back(record["path"].get<std::string>());
  return roots;
}

std::vector<std::string> external_roots() {
  return external_roots(platform::sysstats::system_sysstats(), host_rules());
}

}  // namespace core::storage::drives
