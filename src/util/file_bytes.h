#pragma once
// Whole-file reads and writes of the staged files, in binary, with the system's error on failure.
#include <filesystem>
#include <string>
#include <string_view>

namespace util::file_bytes {

// Creates or truncates the file and writes `data` unchanged. Throws std::system_error.
void write(const std::filesystem::path& path, std::string_view data);

// The file's whole content. Throws std::system_error.
std::string read(const std::filesystem::path& path);

}  // namespace util::file_bytes
