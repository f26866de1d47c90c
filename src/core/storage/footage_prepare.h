#pragma once
// Upload-set preparation: the page's minutes judged on their telemetry, the eligible ones staged
// with their telemetry files and fused minute files, one GPS log per recording day, each file
// with its SHA-256.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::telemetry::sei {
struct HashedMessages;
}

namespace core::storage::footage {

using json = nlohmann::ordered_json;

inline constexpr double MIN_SEI_ROWS_PER_MINUTE = 100;
inline constexpr double MIN_SPEED_KMH = 5;
inline constexpr double MAX_SPEED_KMH = 65;
inline constexpr double NIGHT_START_TIME = 22;
inline constexpr double NIGHT_END_TIME = 5;
// The helper threads that read a call's clips (each clip once, for its telemetry and its hash).
inline constexpr std::size_t PREPARE_HELPER_THREADS = 6;

// The default staging folder, data_dir() joined with "upload_staging"; fixed on first use and
// never created here.
const std::string& STAGING_DIR();

// The limits in force for one call: each key of `thresholds` that is present overrides the
// constant of its name.
struct Limits {
  double min_speed_kmh = MIN_SPEED_KMH;
  double max_speed_kmh = MAX_SPEED_KMH;
  double night_start_time = NIGHT_START_TIME;
  double night_end_time = NIGHT_END_TIME;
  double min_sei_rows_per_minute = MIN_SEI_ROWS_PER_MINUTE;
};
// Throws core::env::InvalidValueError for a present key whose value is not a number.
Limits _limits(const json& thresholds);

// PreparedSet {"clips","sei","fused","gps","no_valid_sei","dropped_minutes","verdicts"}.
// `minutes`: the page's MinuteGroup list; `roots`: the external-drive roots every clip path is
// guarded against; `staging_dir`: the folder for the derived files (STAGING_DIR when absent or
// empty); `thresholds`: a Thresholds record or null. Clips that fail drop their minute; any
// other failure throws, leaving what was staged so far.
json prepare_upload_set(const json& minutes, const std::vector<std::string>& roots,
                        const std::optional<std::string>& staging_dir = std::nullopt,
                        const json& thresholds = nullptr);

// The one read of a clip (its messages and the hash of its bytes) that prepare_upload_set makes
// with sei::extract_sei_messages_hashed; tests give their own to make reads fail.
using ClipScanner = core::telemetry::sei::HashedMessages (*)(const std::string& path);
// Starts one helper thread running `body`; throws std::system_error when the system refuses a
// thread. prepare_upload_set uses system_thread_starter(); tests give their own to refuse one.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
const ThreadStarter& system_thread_starter();
json _prepare_upload_set(const json& minutes, const std::vector<std::string>& roots,
                         const std::optional<std::string>& staging_dir, const json& thresholds, ClipScanner scan,
                         const ThreadStarter& start_thread = system_thread_starter());

// Lower-case hexadecimal SHA-256 of the file's bytes, read in pieces of 1 MiB. Throws
// std::system_error when the file cannot be opened or read.
std::string _sha256_file(const std::string& path);

}  // namespace core::storage::footage
