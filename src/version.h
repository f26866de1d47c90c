#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace version {

inline constexpr const char* PROJECT_FILE = "project.toml";

// The version between the quotes of the project file's single top-level `version = "..."`
// line. Throws std::filesystem::filesystem_error when the file cannot be read (a folder at the
// path included), core::env::DecodingError when it is not UTF-8 text and
// core::env::InvalidValueError when it holds not exactly one version line.
std::string read(const std::optional<std::filesystem::path>& path = std::nullopt);

// Puts `new_version` into that line ("version = \"...\""), leaving the rest of the file as it
// is. Writes nothing when reading or matching fails.
void write(const std::string& new_version, const std::optional<std::filesystem::path>& path = std::nullopt);

// "1.4.2" -> "1.4.3", the last part added to in decimal text of any length. Throws
// core::env::InvalidValueError when the last part is no integer.
std::string bump_patch(const std::string& version);

std::filesystem::path _default_path();
std::vector<std::string> _matches(const std::string& text);

}  // namespace version
