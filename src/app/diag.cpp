#include "app/diag.h"

#include "core/logger.h"
#include "core/logsafe.h"
#include "core/paths.h"
#include "core/record_file.h"
#include "platform/os.h"
#include "util/file.h"
#include "util/file_read.h"
#include "util/line_ends.h"
#include "util/utf8.h"

namespace app {
namespace {

// The masked log is written beside the old one and then renamed over it, so that a full disk or
// any other failure of the write leaves the old log whole instead of a cut one. False when the
// old log stays. Never throws.
bool replace_log(const std::filesystem::path& path, const std::string& text) {
  try {
    std::filesystem::path name = ".";
    name += path.filename();
    name += ".scrub";
    const auto beside = path.parent_path() / name;
    (void)util::remove_file(beside);  // left by a run that ended midway
    std::error_code error;
    util::File file = util::File::open(beside,
                                       {.write = true,
                                        .create = true,
                                        .exclusive = true,
                                        .follow_links = false,
                                        .regular_only = true,
                                        .owner_only = true},
                                       error);
    if (!error) error = file.write_all(text);
    if (!error) error = file.sync();  // the new content is on the device before it takes the old one's name
    if (const auto closed = file.close(); !error) error = closed;
    if (!error) std::filesystem::rename(beside, path, error);
    if (error) (void)util::remove_file(beside);
    return !error;
  } catch (...) {
    return false;
  }
}

}  // namespace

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
    if (!replace_log(path, core::record_file::platform_line_ends(redacted))) return;
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  } catch (...) {
    // The scrub never stops the start-up.
  }
}

}  // namespace app
