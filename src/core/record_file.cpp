#include "core/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"
#include "platform/os.h"
#include "util/file_read.h"
#include "util/json_text.h"
#include "util/line_ends.h"

namespace core::record_file {
namespace {

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_file(const std::filesystem::path& path, const std::string& text, int extra_flags) {
  const int fd = util::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | extra_flags, 0666);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text);
  return ::close(fd) == 0 && ok;
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path, bool follow_links) {
  return util::read_whole_file(path, follow_links);
}

nlohmann::ordered_json parse_json(const std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return util::json_parse_carrying_bytes(text);
}

bool write_in_place(const std::filesystem::path& path, const std::string& text) {
  return write_file(path, text, 0);
}

bool replace(const std::filesystem::path& path, const std::string& text) {
  try {
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp";
    const auto temp = path.parent_path() / name;
    if (!write_file(temp, text, 0)) {
      ::unlink(temp.c_str());
      return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    return true;
  } catch (...) {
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
