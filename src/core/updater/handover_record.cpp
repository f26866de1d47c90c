// The hand-over record (update_handover in the data folder) and what a start does about the
// hand-over it names: present from before the swap until its clean-up is done, so that the next
// start can tell a swap that stopped before the new program was in place from one that only did not
// finish clearing up.
#include <array>

#include "core/updater/internal.h"
#include "platform/folder_exchange.h"
#include "util/file.h"
#include "util/path_text.h"

namespace core::updater {

namespace path_text = util::path_text;

namespace {

std::string what_stands_at(const std::filesystem::path& path) {
  std::error_code ec;
  switch (std::filesystem::symlink_status(path, ec).type()) {
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::fifo:
      return "a FIFO";
    case std::filesystem::file_type::symlink:
      return "a symbolic link";
    case std::filesystem::file_type::socket:
      return "a socket";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
      return "a device";
    default:
      return "something other than a file";
  }
}

bool is_named_leftover(const std::filesystem::path& path, const std::filesystem::path& root) {
  return path.has_filename() && path.parent_path() == root.parent_path() &&
         path_text::to_utf8(path.filename()).rfind("zentu-update-", 0) == 0;
}

void remove_leftover(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  std::filesystem::remove_all(path, ec);
  if (ec)
    _log("could not remove " + path_text::to_utf8(path) + " (" + ec.message() +
         ") — it is not the installation; remove it by hand");
}

// The record's text, or nothing when there is none; `blocked` set when something that is no record
// stands at the path and cannot be removed.
std::optional<std::string> read_record(const std::filesystem::path& path, std::optional<std::string>& blocked) {
  util::OpenOptions options;
  options.read = true;
  options.follow_links = false;
  options.regular_only = true;
  std::error_code ec;
  auto file = util::File::open(path, options, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec == util::FileError::not_regular || ec == std::errc::too_many_symbolic_link_levels) {
    // No hand-over of ours left this: it is reported and cleared, never taken for one.
    const std::string kind = what_stands_at(path);
    std::error_code removed;
    if (kind == "a folder")
      std::filesystem::remove(path, removed);
    else
      removed = util::remove_file(path);
    if (removed) {
      blocked = path_text::to_utf8(path) + " is " + kind + ", not an update hand-over record, and cannot be removed (" +
                removed.message() + ")";
    } else {
      _log("found " + kind + " at " + path_text::to_utf8(path) + ", not an update hand-over record — removed it");
    }
    return std::nullopt;
  }
  if (ec) {
    blocked = "cannot read the update hand-over record " + path_text::to_utf8(path) + " (" + ec.message() + ")";
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buf{};
  // A record is three paths; anything far longer is no record of ours.
  while (text.size() < 64 * 1024) {
    const auto n = file.read(buf.data(), buf.size(), ec);
    if (ec || n == 0) break;
    text.append(buf.data(), n);
  }
  return text;
}

}  // namespace

std::string _handover_record_text(const HandoverRecord& record) {
  return path_text::to_utf8(record.staging) + "\n" + path_text::to_utf8(record.install) + "\n" + record.new_identity +
         "\n";
}

HandoverRecord _parse_handover_record(const std::string& text) {
  std::array<std::string, 3> lines;
  std::size_t at = 0;
  for (auto& line : lines) {
    if (at >= text.size()) break;
    const auto end = text.find('\n', at);
    line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return {path_text::from_utf8(lines[0]), path_text::from_utf8(lines[1]), lines[2]};
}

void _write_handover_record(const std::filesystem::path& path, const HandoverRecord& record) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  util::OpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  options.follow_links = false;  // a link here would put the record wherever it points
  options.regular_only = true;
  options.owner_only = true;
  auto file = util::File::open(path, options, ec);
  if (!ec) ec = file.write_all(_handover_record_text(record));
  if (!ec) ec = file.close();
  if (ec)
    throw UpdateError("cannot record the update hand-over in " + path_text::to_utf8(path) + " (" + ec.message() + ")");
}

std::filesystem::path _incoming_beside(const std::filesystem::path& install, const std::filesystem::path& staging) {
  auto name = staging.filename();
  name += "-";
  name += install.filename();
  return install.parent_path() / name;
}

std::filesystem::path _previous_beside(const std::filesystem::path& install, const std::filesystem::path& staging) {
  auto name = staging.filename();
  name += "-previous";
  return install.parent_path() / name;
}

HandoverRecovery _recover_handover(const System& sys) {
  HandoverRecovery found;
  if (sys.platform == "win") return found;  // the installer owns that hand-over
  std::filesystem::path root;
  try {
    root = _install_root(sys);
  } catch (const UpdateError&) {
    return found;
  }
  std::error_code ec;
  if (!sys.handover_record.empty()) {
    if (const auto text = read_record(sys.handover_record, found.blocked)) {
      const HandoverRecord record = _parse_handover_record(*text);
      const std::filesystem::path install = record.install.empty() ? root : record.install;
      if (install != root) {
        // A copy started from elsewhere (a previous version left beside the installation) must not
        // clear what may be the only complete program.
        _log("the update hand-over recorded is for " + path_text::to_utf8(install) + ", not this copy at " +
             path_text::to_utf8(root) + " — leaving it alone");
        return found;
      }
      const bool completed =
          !record.new_identity.empty() && platform::folder_exchange::identity(root) == record.new_identity;
      // Only folders of the hand-over beside this installation are its to remove.
      if (is_named_leftover(record.staging, root)) {
        remove_leftover(_incoming_beside(root, record.staging));
        remove_leftover(_previous_beside(root, record.staging));
        remove_leftover(record.staging);
      }
      if (!completed) std::filesystem::remove_all(_incoming_path(root), ec);
      if (const auto removed = util::remove_file(sys.handover_record);
          removed && removed != std::errc::no_such_file_or_directory) {
        found.blocked = "cannot remove the update hand-over record " + path_text::to_utf8(sys.handover_record) + " (" +
                        removed.message() + ")";
      }
      if (completed) {
        found.outcome = HandoverRecovery::Outcome::completed;
        _log(
            "the last update replaced the installation; what it left beside "
            "it is removed");
      } else {
        found.outcome = HandoverRecovery::Outcome::interrupted;
        _log(
            "the last update stopped before it replaced the installation — "
            "its leftovers are removed");
      }
    }
  }
  // The previous version, moved aside by a completed swap of an older program whose clean-up did
  // not finish.
  const auto aside = _aside_path(root);
  if (std::filesystem::exists(aside, ec)) {
    _log("removing the previous version beside the installation: " + path_text::to_utf8(aside));
    std::filesystem::remove_all(aside, ec);
  }
  return found;
}

HandoverRecovery recover_handover() { return _recover_handover(_real_system()); }

}  // namespace core::updater
