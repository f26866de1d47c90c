#pragma once
// Whole-file reads and writes of the staged files, in binary, with the system's error on failure.
#include <filesystem>
#include <string>
#include <string_view>

namespace util::file_bytes {

// Creates or truncates the file and writes `data` unchanged. Throws std::system_error.
void write(const std::filesystem::path& path, std::string_view data);

// Writes `data` to a new file of a random name beside `path` and renames it over `path`, so that
// whoever opens `path` finds either what stood there before or `data` whole, also while other
// writers replace it at the same moment. Throws std::system_error, with the temporary file
// removed.
void replace(const std::filesystem::path& path, std::string_view data);

// The file's whole content. Throws std::system_error.
std::string read(const std::filesystem::path& path);

}  // namespace util::file_bytes
