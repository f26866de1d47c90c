#include "app/diag.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/diag_line.h"
#include "core/logsafe.h"
#include "core/paths.h"
#include "util/utf8.h"

namespace app {

std::filesystem::path _diag_log_path() {
  const auto path = core::paths::diag_log_path();
  std::filesystem::create_directories(path.parent_path());  // throws filesystem_error
  if (core::paths::current_os() != core::paths::Os::windows) {
    ::chmod(path.parent_path().c_str(), 0700);  // failure ignored
  }
  return path;
}

void _diag(const std::string& msg) {
  try {
    core::diag_line::append_to_diag_log(core::diag_line::format_line("", core::logsafe::redact(msg)));
  } catch (...) {
    // The line is lost; the caller goes on.
  }
}

namespace {

// Universal line ends, as a text reader sees them: CR LF and lone CR become LF.
std::string normalise_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string platform_line_ends(const std::string& text) {
  if (core::paths::current_os() != core::paths::Os::windows) return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

void _scrub_existing_log() {
  try {
    const auto path = _diag_log_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return;
    in.close();
    const std::string raw = buf.str();
    if (!util::utf8::is_valid(raw)) return;
    const std::string text = normalise_line_ends(raw);
    const std::string redacted = core::logsafe::redact(text);
    if (redacted == text) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << platform_line_ends(redacted);
    out.close();
    ::chmod(path.c_str(), 0600);
  } catch (...) {
    // The scrub never stops the start-up.
  }
}

}  // namespace app
