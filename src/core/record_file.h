#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Whole-file text access for the small record files in the data folder.
namespace core::record_file {

// The file's whole content; nothing when it is not a regular file, cannot be opened or read, or,
// with follow_links false, when the path is a symbolic link. Never throws.
std::optional<std::string> read(const std::filesystem::path& path, bool follow_links = true);

// The JSON value a record file's text holds, or a discarded value when the text is not JSON.
// Stray bytes of names written as \udcXX come back as those bytes (util/json_text.h). A leading
// UTF-8 byte-order mark is not JSON: the parser alone would skip it and take such a file for
// valid. Never throws.
nlohmann::ordered_json parse_json(const std::string& text);

// Truncates the file (creating it) and writes `text`. False when that failed. Never throws.
bool write_in_place(const std::filesystem::path& path, const std::string& text);

// Writes `text` to a temporary file beside `path` and renames it over `path`, so a crash leaves
// either the old or the new content. False when that failed. Never throws.
bool replace(const std::filesystem::path& path, const std::string& text);

// core::paths::data_dir(), or the empty path when the home folder cannot be determined (a store
// given the empty path fails each operation the way it fails any other). Never throws.
std::filesystem::path data_folder() noexcept;

// `text` with every "\n" written as the platform's line ending (CR LF on Windows).
std::string platform_line_ends(const std::string& text);

}  // namespace core::record_file
