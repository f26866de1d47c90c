// update_state.json: the highest manifest sequence accepted per build environment.
#include <system_error>

#include "core/paths.h"
#include "core/updater/internal.h"
#include "util/file.h"
#include "util/file_read.h"

namespace core::updater {
namespace {

// An integer of at least 1 that fits the sequence's width; JSON true/false are no integers.
std::optional<std::int64_t> positive_integer(const nlohmann::json& v) {
  // The parser stores non-negative literals as unsigned and is_number_integer is true for both
  // kinds, so this branch sees negatives such as -1 and integers built in code from signed values.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 1) return n;
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // The bound is tested before the cast, since 9223372036854775808 does not fit an int64_t.
    if (n >= 1 && n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

bool is_environment(const std::string& key) { return UPDATE_BASE_URLS().count(key) > 0; }

}  // namespace

std::filesystem::path _update_state_path() { return paths::data_dir() / "update_state.json"; }

// Answers an empty map instead of throwing when the file is absent, unparsable or not an object.
std::map<std::string, std::int64_t> _load_update_state() {
  std::map<std::string, std::int64_t> state;
  try {
    const auto text = util::read_whole_file(_update_state_path());
    if (!text) return {};
    const auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return {};
    for (const auto& [key, value] : doc.items()) {
      const auto n = positive_integer(value);
      // With {"dev": 5, "prod": 0} the 0 fails and dev's 5 is discarded too.
      if (!is_environment(key) || !n) return {};  // one bad entry drops them all
      state[key] = *n;
    }
  } catch (...) {
    return {};
  }
  return state;
}

// Replaces the whole file, so the caller must pass every entry it wants kept; a failed write or
// move throws.
void _write_update_state(const std::map<std::string, std::int64_t>& state) {
  const auto dir = paths::data_dir();
  std::filesystem::create_directories(dir);
  const auto target = dir / "update_state.json";
  // In the target's own folder, so that the rename stays within one file system and replaces the
  // old file in one step.
  const auto tmp = dir / ".update_state.json.tmp";
  // Keys ascending (the map's order), ", " and ": ", no final line break.
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : state) {
    if (!first) text += ", ";
    first = false;
    // dev 3 and prod 7 give {"dev": 3, "prod": 7}.
    text += nlohmann::json(key).dump(-1, ' ', true) + ": " + std::to_string(value);
  }
  text += "}";
  try {
    std::error_code error;
    util::File file = util::File::open(
        tmp, {.write = true,
               .create = true,
               .truncate = true,
               .follow_links = false,
               .regular_only = true,
               .owner_only = true}, error);
    if (error) throw std::filesystem::filesystem_error("cannot open", tmp, error);
    if (const auto e = file.write_all(text)) throw std::filesystem::filesystem_error("cannot write", tmp, e);
    if (const auto e = file.restrict_to_owner()) throw std::filesystem::filesystem_error("cannot set the mode of", tmp, e);
    // On disk before the move, so that a crash leaves the old file or the whole new one.
    if (const auto e = file.sync()) throw std::filesystem::filesystem_error("cannot flush", tmp, e);
    (void)file.close();
    std::filesystem::rename(tmp, target);
  } catch (...) {
    // The error code keeps a failed removal from replacing the exception rethrown below.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
}

// With 7 stored, 6 is refused, 7 is accepted without a write, and 8 is stored and then accepted. A
// null pointer counts as a missing sequence.
bool _accept_manifest_sequence(const std::string& environment, const nlohmann::json* sequence) {
  const auto seq = sequence ? positive_integer(*sequence) : std::nullopt;
  if (!seq) {
    _log("update manifest has an invalid or missing sequence — refusing");
    return false;
  }
  auto state = _load_update_state();
  const auto it = state.find(environment);
  if (it != state.end() && *seq < it->second) {
    _log("update manifest sequence " + std::to_string(*seq) + " is older than accepted sequence " +
         std::to_string(it->second) + " for " + environment + " — refusing replay");
    return false;
  }
  if (it != state.end() && *seq == it->second) return true;
  state[environment] = *seq;
  // Must come before the answer: if the write throws, the sequence is not reported as accepted.
  // The map still holds the other environments' entries.
  _write_update_state(state);
  return true;
}

}  // namespace core::updater
