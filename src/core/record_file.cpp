/*
 * Reads and writes whole record files, reporting failures as empty, discarded or false results.
 * Both writers share write_file(): write_in_place() uses it on the target, replace() on a
 * temporary file that it then renames.
 */
#include "core/record_file.h"

#include "core/paths.h"
#include "platform/os.h"
#include "util/file.h"
#include "util/file_read.h"
#include "util/json_text.h"
#include "util/line_ends.h"

namespace core::record_file {
namespace {

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  util::File file = util::File::open(
      path, {.write = true, .create = true, .truncate = true, .regular_only = true}, error);
  if (error) return false;
  // write_all() and close() return a true value on failure, hence the negations. close() stands
  // first below so that it also runs after a failed write, and its own failure counts.
  const bool written = !file.write_all(text);
  return !file.close() && written;
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path, bool follow_links) {
  return util::read_whole_file(path, follow_links);
}

nlohmann::ordered_json parse_json(const std::string& text) {
  // Returns the same discarded value as text that fails to parse, so callers need one check.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return util::json_parse_carrying_bytes(text);
}

bool write_in_place(const std::filesystem::path& path, const std::string& text) {
  return write_file(path, text);
}

bool replace(const std::filesystem::path& path, const std::string& text) {
  try {
    // Built as a path: the name's characters pass unconverted on every system.
    std::filesystem::path name = ".";
    // "history.json" becomes ".history.json.tmp" in the same folder, which keeps the rename within
    // one file system.
    name += path.filename();
    name += ".tmp";
    const auto temp = path.parent_path() / name;
    if (!write_file(temp, text)) {
      (void)util::remove_file(temp);
      return false;
    }
    // Over an existing file too, on Windows as well (MoveFileExW with MOVEFILE_REPLACE_EXISTING).
    std::error_code error;
    std::filesystem::rename(temp, path, error);
    // The old file is still in place here; only the temporary one is cleaned up.
    if (error) {
      (void)util::remove_file(temp);
      return false;
    }
    return true;
  } catch (...) {
    // Building the paths can throw, for instance when memory runs out.
    return false;
  }
}

std::filesystem::path data_folder() noexcept {
  try {
    return core::paths::data_dir();
  } catch (...) {
    return {};
  }
}

std::string platform_line_ends(const std::string& text) {
  return platform::os::current_os() == platform::os::Os::windows ? util::crlf_newlines(text) : text;
}

}  // namespace core::record_file
