// last_update.json: the update last handed over, which stops a start-up loop when a published
// build does not hold the version its manifest claims.
#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "core/updater/internal.h"
#include "util/json_text.h"
#include "util/file_read.h"

namespace core::updater {

std::filesystem::path _last_applied_path() { return paths::data_dir() / "last_update.json"; }

nlohmann::json _last_applied() {
  try {
    const auto text = util::read_whole_file(_last_applied_path());
    if (!text) return nlohmann::json::object();
    auto doc = nlohmann::json::parse(*text);
    if (doc.is_object()) return doc;
  } catch (...) {
  }
  return nlohmann::json::object();
}

void _record_applied(const UpdateOffer& update, const std::string& running_version) noexcept {
  try {
    const auto dir = paths::data_dir();
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);  // its parent, the home folder, must exist
    nlohmann::ordered_json record;
    record["sha256"] = update.sha256;
    record["version"] = update.version;
    record["from"] = running_version;
    std::ofstream out(_last_applied_path(), std::ios::binary | std::ios::trunc);
    out << util::json_compact(record);
  } catch (...) {
  }
}

void _forget_applied() noexcept {
  try {
    std::error_code ec;
    std::filesystem::remove(_last_applied_path(), ec);
  } catch (...) {
  }
}

}  // namespace core::updater
