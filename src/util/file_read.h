#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace util {

// The file's whole content as bytes; nothing when it is not a regular file (a FIFO there fails
// at once instead of blocking), cannot be opened or read (no access, an I/O error) or, with
// follow_links false, when the path is a symbolic link. Never throws.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links = true);

}  // namespace util
