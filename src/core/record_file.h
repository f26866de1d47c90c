#pragma once
#include <filesystem>
#include <optional>
#include <string>

// Whole-file text access for the small record files in the data folder.
namespace core::record_file {

// The file's whole content; nothing when it cannot be opened or read, or, with follow_links
// false, when the path is a symbolic link. Never throws.
std::optional<std::string> read(const std::filesystem::path& path, bool follow_links = true);

// Truncates the file (creating it) and writes `text`. False when that failed. Never throws.
bool write_in_place(const std::filesystem::path& path, const std::string& text);

// Writes `text` to a temporary file beside `path` and renames it over `path`, so a crash leaves
// either the old or the new content. False when that failed. Never throws.
bool replace(const std::filesystem::path& path, const std::string& text);

// `text` with every "\n" written as the platform's line ending (CR LF on Windows).
std::string platform_line_ends(const std::string& text);

}  // namespace core::record_file
