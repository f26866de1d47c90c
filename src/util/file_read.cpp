/*
 * Reads a regular file into memory piece by piece and folds every failure, error code or
 * exception, into nullopt. An empty file still gives an empty string, so callers can tell the two
 * apart.
 */
#include "util/file_read.h"

#include "util/file.h"

namespace util {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links) {
  try {
    std::error_code error;
    File file = File::open(path, {.read = true, .follow_links = follow_links, .regular_only = true}, error);
    if (error) return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
      const std::size_t got = file.read(buf, sizeof buf, error);
      if (error) return std::nullopt;
      if (got == 0) break;
      text.append(buf, got);
    }
    return text;
  } catch (...) {
    return std::nullopt;  // no memory for the content
  }
}

}  // namespace util
