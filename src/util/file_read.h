#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace util {

// Opens `path` with `flags` (O_CLOEXEC added) as open(2) does, but only a regular file: a FIFO,
// device or folder there gives -1 at once instead of blocking or being read. The descriptor
// returned is in blocking mode. Never throws.
int open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The file's whole content as bytes; nothing when it is not a regular file, cannot be opened or
// read (no access, an I/O error) or, with follow_links false, when the path is a symbolic link.
// Never throws.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links = true);

}  // namespace util
