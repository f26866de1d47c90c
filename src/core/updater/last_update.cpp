// last_update.json: the update last handed over, which stops a start-up loop when a published
// build does not hold the version its manifest claims.
#include "core/paths.h"
#include "core/updater/internal.h"
#include "util/file.h"
#include "util/file_read.h"
#include "util/json_text.h"

namespace core::updater {

std::filesystem::path _last_applied_path() { return paths::data_dir() / "last_update.json"; }

nlohmann::json _last_applied() {
  try {
    const auto text = util::read_whole_file(_last_applied_path(), /*follow_links=*/false);
    if (!text) return nlohmann::json::object();
    auto doc = nlohmann::json::parse(*text);
    if (doc.is_object()) return doc;
  } catch (...) {
  }
  return nlohmann::json::object();
}

namespace {

constexpr const char* kInterrupted = "interrupted";

// How many hand-overs of the record's artifact stopped before their new program was in place.
std::int64_t interrupted_count(const nlohmann::json& record) {
  const auto found = record.find(kInterrupted);
  return found != record.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

void write_record(const nlohmann::ordered_json& record) {
  const auto dir = paths::data_dir();
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);  // its parent, the home folder, must exist
  util::OpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  options.follow_links = false;  // a link here would put the record wherever it points
  options.regular_only = true;   // a FIFO here would hold the start until a reader came
  auto file = util::File::open(_last_applied_path(), options, ec);
  if (!ec) (void)file.write_all(util::json_compact(record));
}

}  // namespace

bool _retry_allowed(const nlohmann::json& record) { return interrupted_count(record) == 1; }

void _record_applied(const UpdateOffer& update, const std::string& running_version) noexcept {
  try {
    nlohmann::ordered_json record;
    record["sha256"] = update.sha256;
    record["version"] = update.version;
    record["from"] = running_version;
    // The one retry of an artifact whose hand-over stopped keeps its count, so that the guard
    // refuses the artifact if this hand-over stops too.
    const auto last = _last_applied();
    if (const auto count = interrupted_count(last); count > 0 &&
                                                    last.value("sha256", nlohmann::json()) == update.sha256 &&
                                                    last.value("from", nlohmann::json()) == running_version)
      record[kInterrupted] = count;
    write_record(record);
  } catch (...) {
  }
}

void _note_interrupted_handover() noexcept {
  try {
    const auto last = _last_applied();
    if (last.empty()) return;
    nlohmann::ordered_json record;
    for (const char* key : {"sha256", "version", "from"})
      if (last.contains(key)) record[key] = last[key];
    const auto count = interrupted_count(last) + 1;
    record[kInterrupted] = count;
    write_record(record);
    if (count == 1)
      _log("the update will be tried once more");
    else
      _log("the update stopped again after it was tried once more — it is not tried again for this build");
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
