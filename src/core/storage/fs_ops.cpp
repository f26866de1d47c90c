// The rules of fs_ops that are the same on every system; the file-system calls themselves live
// in fs_ops_posix.cpp and fs_ops_win.cpp.
#include "core/storage/fs_ops.h"

#include <utility>

#include "core/storage/fs_ops_host.h"
#include "util/utf8.h"

namespace core::storage::fs {
namespace {

bool host_is_windows() { return platform::os::current_os() == platform::os::Os::windows; }

// Maps every code point with the host's Unicode table; ASCII needs no table.
std::string map_case(std::string_view text, bool to_upper) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    const auto cp = util::utf8::decode_at(text, pos, len);
    if (!cp) {
      out += text[pos];
    } else if (*cp < 0x80) {
      const char c = text[pos];
      if (to_upper) {
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      } else {
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    } else if (const auto mapped = host::map_code_point(*cp, to_upper)) {
      util::utf8::append(out, *mapped);
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

}  // namespace

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  if (host_is_windows()) {
    if (!folder.empty() && folder.back() == '\\') return folder + name;
    return folder + "\\" + name;
  }
  return folder + "/" + name;
}

std::optional<std::string> extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(dot));
}

std::string lower(std::string_view text) { return map_case(text, false); }
std::string upper(std::string_view text) { return map_case(text, true); }

std::optional<AbsoluteForm> absolute_form(const std::string& path) {
  std::string cwd = "/";
  // A POSIX path from "/" needs no current folder; on Windows even "\x" takes its drive.
  if (host_is_windows() || path.empty() || path.front() != '/') {
    auto current = host::current_folder();
    if (!current) return std::nullopt;
    cwd = std::move(*current);
  }
  return absolute_form_in(path, cwd, platform::os::current_os());
}

bool host_folds_case() { return host_is_windows(); }

}  // namespace core::storage::fs
