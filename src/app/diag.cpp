#include "app/diag.h"

#include <fstream>
#include <sstream>

#include "core/logger.h"
#include "core/logsafe.h"
#include "core/paths.h"
#include "core/record_file.h"
#include "platform/os.h"
#include "util/file_read.h"
#include "util/line_ends.h"
#include "util/utf8.h"

namespace app {

std::filesystem::path _diag_log_path() {
  const auto path = core::paths::diag_log_path();
  std::filesystem::create_directories(path.parent_path());  // throws filesystem_error
  if (platform::os::current_os() != platform::os::Os::windows) {
    std::error_code ignored;
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
  }
  return path;
}

void _diag(const std::string& msg) {
  constexpr core::Logger log{""};
  log(msg);
}

void _scrub_existing_log() {
  try {
    const auto path = _diag_log_path();
    const auto read = util::read_whole_file(path);
    if (!read) return;
    // A log that earlier builds left with bytes that are not UTF-8 is still masked: those bytes
    // count as U+FFFD, which is how the rewrite stores them.
    const std::string text = util::universal_newlines(util::utf8::replace_invalid(*read));
    const std::string redacted = core::logsafe::redact(text);
    if (redacted == text) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << core::record_file::platform_line_ends(redacted);
    out.close();
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  } catch (...) {
    // The scrub never stops the start-up.
  }
}

}  // namespace app
