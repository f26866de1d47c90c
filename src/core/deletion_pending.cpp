/*
 * Keeps a single pending-deletion flag as a small JSON file holding a name and the time it was
 * set. The overloads without a folder look up the data folder and pass it on; the others do the
 * work under one shared lock and swallow their errors. Expiry is applied on reading, which also
 * removes the stale file.
 */
#include "core/deletion_pending.h"

#include <mutex>
#include <stdexcept>

#include "core/paths.h"
#include "util/json_text.h"
#include "core/record_file.h"
#include "util/wall_clock.h"

namespace core::deletion_pending {
namespace {

// Held for the whole of each read, write or clear, so threads of this process never see a
// half-written flag. It is not recursive: code holding it must not call these operations again.
std::mutex _store_lock;

}  // namespace

std::filesystem::path _path() { return _path(core::paths::data_dir()); }

std::filesystem::path _path(const std::filesystem::path& dir) {
  // The operations call this inside their try blocks, so for them an empty folder becomes "nothing
  // pending" or a write that is skipped.
  if (dir.empty()) throw std::runtime_error("no data folder");
  std::filesystem::create_directory(dir);  // one level; an existing folder is no error
  return dir / "deletion_pending.json";
}

std::optional<json> get_deletion_pending() { return get_deletion_pending(core::record_file::data_folder()); }
void set_deletion_pending(const json& username) { set_deletion_pending(core::record_file::data_folder(), username); }
void clear_deletion_pending() { clear_deletion_pending(core::record_file::data_folder()); }

std::optional<json> get_deletion_pending(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> lock(_store_lock);
  try {
    const auto path = _path(data_dir);
    const auto text = core::record_file::read(path);
    if (!text) return std::nullopt;
    const json flag = core::record_file::parse_json(*text);
    if (flag.is_discarded() || !flag.is_object()) return std::nullopt;
    const auto name = flag.find("username");
    // A flag without a usable name is ignored but left on disk; only the time check below removes
    // the file.
    if (name == flag.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
    const auto at = flag.find("at");
    // A flag set at 1000 is valid until just before 605800, since reaching the limit already
    // expires it. A missing or non-numeric time counts as expired, while a time in the future
    // gives a negative age and stays valid.
    if (at == flag.end() || !at->is_number() || util::wall_clock::now_seconds() - at->get<double>() >= EXPIRY_SECONDS) {
      std::error_code ec;
      std::filesystem::remove(path, ec);  // an undeletable flag is tried again at the next read
      return std::nullopt;
    }
    return json{{"username", *name}};
  } catch (...) {
    return std::nullopt;
  }
}

void set_deletion_pending(const std::filesystem::path& data_dir, const json& username) {
  std::lock_guard<std::mutex> lock(_store_lock);
  try {
    // The name is stored unchecked; anything but a non-empty string will read back as nothing
    // pending.
    const json flag = {{"username", username}, {"at", util::wall_clock::now_seconds()}};
    core::record_file::write_in_place(_path(data_dir), util::json_compact(flag));
  } catch (...) {
    // Ignored: the flag is a convenience, the service holds the truth.
  }
}

void clear_deletion_pending(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> lock(_store_lock);
  try {
    std::error_code ec;
    std::filesystem::remove(_path(data_dir), ec);
  } catch (...) {
  }
}

}  // namespace core::deletion_pending
