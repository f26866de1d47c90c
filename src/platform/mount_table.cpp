/*
 * Turns kernel table text into partition records and block counts into usage figures, working only
 * on its arguments and keeping no state between calls. The set built by device_fstypes is meant to
 * be passed to either partition reader, which drops entries of other types. Both readers cut the
 * text into lines, then fields, and undo the escapes last, because a decoded blank would otherwise
 * split a path in two. The line and field helpers return views into the caller's text, which must
 * outlive them.
 */
#include "platform/mount_table.h"

#include <cstdio>
#include <cstdlib>

namespace platform::mount_table {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A final newline adds no empty line, but an empty line in between is returned as an empty view,
// so callers must cope with a line that has no fields.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Fields separated by blanks or tabs (inside a field the kernel writes them escaped).
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    // Trailing blanks end here; without this check they would add an empty last field and upset
    // the callers' field counts.
    if (pos >= line.size()) break;
    auto end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Empty items are dropped: "rw,,noatime" gives two items and an empty text none, so callers check
// before using item 0.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) items.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

// The options as the mount table shows them: read-only when either the mount or the file system
// is, then the file system's flag words, the mount's flags, and the file system's own options.
std::string combined_options(const std::string& mount_opts, const std::string& super_opts) {
  // Item 0 of each list is taken as its ro/rw word, so the loops below start at 1. For example,
  // "rw,noatime" with "ro,sync,errors=continue" gives "ro,sync,noatime,errors=continue".
  const auto mount = split_commas(mount_opts);
  const auto super = split_commas(super_opts);
  const bool ro = (!mount.empty() && mount[0] == "ro") || (!super.empty() && super[0] == "ro");
  const auto is_flag_word = [](const std::string& w) {
    return w == "sync" || w == "dirsync" || w == "mand" || w == "lazytime";
  };
  std::string out = ro ? "ro" : "rw";
  const auto add = [&out](const std::string& w) { out += "," + w; };
  for (std::size_t i = 1; i < super.size(); ++i) {
    if (is_flag_word(super[i])) add(super[i]);
  }
  for (std::size_t i = 1; i < mount.size(); ++i) add(mount[i]);
  for (std::size_t i = 1; i < super.size(); ++i) {
    if (!is_flag_word(super[i])) add(super[i]);
  }
  return out;
}

}  // namespace

std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // "\040" gives 4 * 8 = 32, a blank. Three octal digits reach 511, so a value above one byte
      // stays as written. Decoding is a single pass: a backslash that comes out of "\134" never
      // starts another escape.
      if (value <= 0xff) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::set<std::string> device_fstypes(std::string_view proc_filesystems) {
  std::set<std::string> types;
  for (auto line : lines_of(proc_filesystems)) {
    const auto fields = fields_of(line);
    if (fields.size() == 1) types.insert(std::string(fields[0]));  // "nodev <type>" has two
  }
  return types;
}

std::vector<sysstats::Partition> physical_partitions(std::string_view mounts,
                                                     const std::set<std::string>& device_types) {
  std::vector<sysstats::Partition> parts;
  for (auto line : lines_of(mounts)) {
    const auto fields = fields_of(line);
    if (fields.size() < 4) continue;
    sysstats::Partition p;
    p.device = decode_octal_escapes(fields[0]);
    p.mountpoint = decode_octal_escapes(fields[1]);
    p.fstype = decode_octal_escapes(fields[2]);
    p.opts = decode_octal_escapes(fields[3]);
    if (p.device.empty() || device_types.count(p.fstype) == 0) continue;
    parts.push_back(std::move(p));
  }
  return parts;
}

std::vector<sysstats::Partition> physical_partitions_from_mountinfo(std::string_view mountinfo,
                                                                    const std::set<std::string>& device_types) {
  // "36 35 98:0 /sub /media/x rw,noatime master:1 - ext4 /dev/sdb1 rw,errors=continue": id,
  // parent id, device number, root, mount point, mount options, optional fields up to "-", then
  // type, source and the file system's options.
  std::vector<sysstats::Partition> parts;
  for (auto line : lines_of(mountinfo)) {
    const auto fields = fields_of(line);
    // The search starts after the six fixed fields, so a "-" among those is not taken for the
    // separator. In the example above dash is 7, which puts type, source and options at 8, 9 and
    // 10.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Passing this check means at least nine fields, so the fixed indexes 2 to 5 below are in
    // range too.
    if (dash + 2 >= fields.size()) continue;  // no separator, or no type and source after it
    sysstats::Partition p;
    p.file_system = std::string(fields[2]);
    p.root = decode_octal_escapes(fields[3]);
    p.mountpoint = decode_octal_escapes(fields[4]);
    p.fstype = decode_octal_escapes(fields[dash + 1]);
    p.device = decode_octal_escapes(fields[dash + 2]);
    const std::string super_opts = dash + 3 < fields.size() ? decode_octal_escapes(fields[dash + 3]) : std::string();
    p.opts = combined_options(decode_octal_escapes(fields[5]), super_opts);
    if (p.device.empty() || device_types.count(p.fstype) == 0) continue;
    parts.push_back(std::move(p));
  }
  return parts;
}

sysstats::DiskUsage usage_from_blocks(unsigned long long fragment_size, unsigned long long blocks,
                                      unsigned long long blocks_free, unsigned long long blocks_available) {
  sysstats::DiskUsage u;
  u.total = blocks * fragment_size;
  const auto free_to_root = blocks_free * fragment_size;
  u.free = blocks_available * fragment_size;
  // The counts are unsigned: more free than total blocks would wrap to a huge figure, so used
  // becomes 0.
  u.used = u.total >= free_to_root ? u.total - free_to_root : 0;
  // Reserved blocks are left out of the divisor. With 1000 blocks, 400 free and 350 available,
  // used is 600 and the percentage 600 / 950, shown as 63.2 rather than 60. A sum of zero skips
  // the division.
  const double divisor = static_cast<double>(u.used) + static_cast<double>(u.free);
  if (divisor > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(u.used) / divisor * 100.0);
    u.percent = std::strtod(buf, nullptr);
  }
  return u;
}

}  // namespace platform::mount_table
