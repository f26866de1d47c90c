#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>

// The page's upload history, upload_history.json in the data folder: one JSON array of the
// page's records, oldest first. Every access reads the file; one lock serialises the operations.
// Nothing here fails its caller.
namespace core::history {

using json = nlohmann::ordered_json;

// The stored records, or the empty array when the file is missing, unreadable or not an array.
json load_history();
// Appends `record` (any JSON value, stored as given) and writes the history back.
void record_upload(const json& record);
// Deletes the history file.
void clear_history();
// Writes `records` as the whole history.
void save_history(const json& records);

// The same in a given data folder (the empty path: none, every operation fails as above).
json load_history(const std::filesystem::path& data_dir);
void record_upload(const std::filesystem::path& data_dir, const json& record);
void clear_history(const std::filesystem::path& data_dir);
void save_history(const std::filesystem::path& data_dir, const json& records);

// Creates the data folder (one level) when missing; the history file's path.
std::filesystem::path _history_path();
std::filesystem::path _history_path(const std::filesystem::path& data_dir);
// The file's text for `records`: two-space indentation, ASCII, the platform's line ends.
std::string _history_text(const json& records);

}  // namespace core::history
