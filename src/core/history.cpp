#include "core/history.h"

#include <mutex>
#include <stdexcept>

#include "core/paths.h"
#include "core/record_file.h"
#include "util/json_text.h"

namespace core::history {
namespace {

// Held for each whole read, record, clear and save; nothing under it takes it again.
std::mutex _store_lock;

json _load_history_unlocked(const std::filesystem::path& dir) {
  try {
    const auto text = core::record_file::read(_history_path(dir));
    if (!text) return json::array();
    json value = core::record_file::parse_json(*text);
    if (value.is_discarded() || !value.is_array()) return json::array();
    return value;
  } catch (...) {
    return json::array();
  }
}

void _save_history_unlocked(const std::filesystem::path& dir, const json& records) {
  try {
    // Through a temporary file: a crash in the middle never leaves a cut history behind.
    core::record_file::replace(_history_path(dir), _history_text(records));
  } catch (...) {
    // A failed write loses this record only; the page's call still succeeds.
  }
}

}  // namespace

std::filesystem::path _history_path() { return _history_path(core::paths::data_dir()); }

std::filesystem::path _history_path(const std::filesystem::path& dir) {
  if (dir.empty()) throw std::runtime_error("no data folder");
  std::filesystem::create_directory(dir);  // one level: the home folder must exist
  return dir / "upload_history.json";
}

std::string _history_text(const json& records) {
  return core::record_file::platform_line_ends(util::json_indented(records, 2));
}

json load_history() { return load_history(core::record_file::data_folder()); }
void record_upload(const json& record) { record_upload(core::record_file::data_folder(), record); }
void clear_history() { clear_history(core::record_file::data_folder()); }
void save_history(const json& records) { save_history(core::record_file::data_folder(), records); }

json load_history(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> lock(_store_lock);
  return _load_history_unlocked(data_dir);
}

void record_upload(const std::filesystem::path& data_dir, const json& record) {
  std::lock_guard<std::mutex> lock(_store_lock);
  json records = _load_history_unlocked(data_dir);
  records.push_back(record);
  _save_history_unlocked(data_dir, records);
}

void clear_history(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> lock(_store_lock);
  try {
    std::error_code ec;
    std::filesystem::remove(_history_path(data_dir), ec);
  } catch (...) {
  }
}

void save_history(const std::filesystem::path& data_dir, const json& records) {
  std::lock_guard<std::mutex> lock(_store_lock);
  _save_history_unlocked(data_dir, records);
}

}  // namespace core::history
