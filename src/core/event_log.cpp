#include "core/event_log.h"

#include <cstdint>
#include <ctime>
#include <mutex>

#include "core/paths.h"
#include "core/record_file.h"
#include "util/file.h"
#include "util/json_text.h"
#include "util/local_time.h"

namespace core::event_log {
namespace {

std::filesystem::path initial_log_path() {
  try {
    return core::paths::data_dir() / "event_log.jsonl";
  } catch (...) {
    return {};
  }
}

// Held for each append. An append-only file keeps each write whole on Linux and on Windows, but
// Wine's append-only handles do not: the lines of two threads landed on the same place there.
// It also makes taking back a cut line safe: while it is held no other thread appends, and only
// the one running instance writes this log, so whatever lies past the length found under it is
// this append's own.
std::mutex _append_lock;

}  // namespace

std::filesystem::path LOG_PATH = initial_log_path();

std::string _stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros_total = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t secs = micros_total / 1000000;
  std::int64_t micros = micros_total % 1000000;
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  const auto reading = util::local_time::local(t);
  const std::tm local = reading ? reading->fields : std::tm{};
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  const long offset = reading ? reading->utc_offset_seconds : 0;
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return out + zone;
}

std::string _entry_line(const json& event, const std::string& at) {
  json entry = json::object();
  entry["at"] = at;
  for (const auto& [key, value] : event.items()) entry[key] = value;  // an "at" of the event stays first
  return core::record_file::platform_line_ends(util::json_compact(entry) + "\n");
}

void record(const json& event) { record(event, LOG_PATH); }

void record(const json& event, const std::filesystem::path& log_path) {
  try {
    if (!event.is_object()) return;
    const auto& path = log_path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return;
    const std::string line = _entry_line(event, _stamp(std::chrono::system_clock::now()));
    std::error_code error;
    std::lock_guard<std::mutex> lock(_append_lock);
    util::File file = util::File::open(path, {.append = true, .create = true, .regular_only = true}, error);
    if (error) return;
    const std::uint64_t before = file.size(error);
    if (error) return;
    // One write of the whole line: concurrent appenders never mix their lines. A full disk may
    // take part of it; that cut line, left without its line end, would swallow the next event
    // too, so the file goes back to the length it had.
    if (file.write_all(line)) (void)file.truncate(before);
  } catch (...) {
    // A failed event is dropped without a trace.
  }
}

}  // namespace core::event_log
