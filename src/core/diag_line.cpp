#include "core/diag_line.h"

#include <ctime>

#include "core/paths.h"
#include "platform/os.h"
#include "util/file.h"
#include "util/line_ends.h"
#include "util/local_time.h"
#include "util/utf8.h"

namespace core::diag_line {

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  const auto reading = util::local_time::local(now);
  const std::tm local = reading ? reading->fields : std::tm{};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

std::string format_line(const std::string& tag, const std::string& message) {
  return format_line_for(platform::os::current_os(), tag, message);
}

std::string format_line_for(platform::os::Os os, const std::string& tag, const std::string& message) {
  std::string line = local_timestamp() + "  " + tag + message + "\n";
  // Text written on Windows carries CR LF at every line break, the message's own included.
  if (os == platform::os::Os::windows) return util::crlf_newlines(line);
  return line;
}

bool append_to_diag_log(const std::string& raw_line) {
  try {
    // The log is UTF-8 text whoever writes to it: bytes that are not (a launch argument, a
    // file name) are replaced, so that the file stays readable and the start-up scrub keeps
    // working on it.
    const std::string line = util::utf8::replace_invalid(raw_line);
    const auto path = paths::diag_log_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return false;
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);  // failure ignored
    // One open-append-close per line, one write call: lines of concurrent writers never mix.
    // Only a regular file: a FIFO at the log's path would block every writer (and the session
    // store, which logs under its lock).
    util::File file =
        util::File::open(path, {.append = true, .create = true, .regular_only = true, .owner_only = true}, ec);
    if (ec) return false;
    const bool ok = !file.write_all(line);
    (void)file.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);  // failure ignored
    return ok;
  } catch (...) {
    // A missing home folder or any other failure costs only this line.
    return false;
  }
}

}  // namespace core::diag_line
