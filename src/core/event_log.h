#pragma once
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

// The append-only event log of the page's upload flow, event_log.jsonl in the data folder: one
// compact JSON line per event, its first member "at" the local time of recording. Each line goes
// out in one append; a line that a full disk cut short is taken back, so the file only ever holds
// whole lines.
namespace core::event_log {

using json = nlohmann::ordered_json;

// data_dir()/event_log.jsonl as it stood when the program loaded (empty when the home folder
// could not be determined then). Tests point it at a folder of their own before recording.
extern std::filesystem::path LOG_PATH;

// Appends the entry for `event` (a JSON object) to LOG_PATH. Never fails: a value that is not an
// object, or any failure on the way, writes nothing.
void record(const json& event);
// The same to the log file at `log_path` (the empty path: none, nothing is written).
void record(const json& event, const std::filesystem::path& log_path);

// The stamp "at" for a moment: local ISO-8601 with microseconds and the +HH:MM offset in force
// then; no fraction when the microseconds are zero.
std::string _stamp(std::chrono::system_clock::time_point when);

// The entry's line for `event` stamped `at`: "at" first (an "at" of the event keeps its own value
// there), then the event's members in order; compact ASCII JSON and the platform's line end.
std::string _entry_line(const json& event, const std::string& at);

}  // namespace core::event_log
