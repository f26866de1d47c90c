// The absolute form of a path, as pure text rules for POSIX and Windows paths.
#include <cctype>

#include "core/storage/fs_ops.h"

namespace core::storage::fs {
namespace {

// Splits at each separator and drops empty names and ".", so "a//./b/" adds "a" and "b". A ".." is
// kept as a name: remove_regular_file looks for it and refuses such a path.
void append_names(AbsoluteForm& form, std::string_view rest, char sep) {
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto next = rest.find(sep, pos);
    if (next == std::string_view::npos) next = rest.size();
    const auto name = rest.substr(pos, next - pos);
    if (!name.empty() && name != ".") form.names.emplace_back(name);
    pos = next + 1;
  }
}

bool is_drive(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

// Ignores the letter's case. A network anchor is no drive and gives false; `drive` must not be
// empty, which the caller's is_drive test ensures.
bool same_drive(const std::string& anchor, std::string_view drive) {
  return anchor.size() >= 2 && is_drive(anchor) &&
         std::tolower(static_cast<unsigned char>(anchor[0])) == std::tolower(static_cast<unsigned char>(drive[0]));
}

// The forms that need no current folder return first; the rest build on the form of cwd.
AbsoluteForm windows_form(std::string path, const std::string& cwd) {
  for (auto& c : path) {
    if (c == '/') c = '\\';
  }
  const std::string_view p(path);
  AbsoluteForm form;
  form.separator = '\\';
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // \\server\share\ is the anchor of a network path.
    const auto server_end = p.find('\\', 2);
    const auto share_end = server_end == std::string_view::npos ? server_end : p.find('\\', server_end + 1);
    const auto anchor_end = share_end == std::string_view::npos ? p.size() : share_end;
    form.anchor = std::string(p.substr(0, anchor_end)) + "\\";
    // For "\\server\share" alone the anchor ends at the end of the text, and substr would throw
    // for a start one past it; the min gives an empty rest instead.
    append_names(form, p.substr(std::min(anchor_end + 1, p.size())), '\\');
    return form;
  }
  if (is_drive(p) && p.size() >= 3 && p[2] == '\\') {
    form.anchor = std::string(p.substr(0, 2)) + "\\";
    append_names(form, p.substr(3), '\\');
    return form;
  }
  // The recursion ends because "C:\" is itself a full path and returns above. It also gives an
  // empty or relative cwd a base on drive C.
  AbsoluteForm base = windows_form(cwd, "C:\\");
  if (is_drive(p)) {
    // "C:foo" is relative to the current folder only on that drive: with cwd "C:\work" it becomes
    // "C:\work\foo", with "D:\x" it becomes "C:\foo".
    if (!same_drive(base.anchor, p)) {
      base = AbsoluteForm{std::string(p.substr(0, 2)) + "\\", {}, '\\'};
    }
    append_names(base, p.substr(2), '\\');
    return base;
  }
  if (!p.empty() && p[0] == '\\') {
    // A path such as "\foo" keeps just the drive or share of cwd.
    base.names.clear();
    append_names(base, p.substr(1), '\\');
    return base;
  }
  append_names(base, p, '\\');
  return base;
}

}  // namespace

std::string AbsoluteForm::text() const {
  std::string out = anchor;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The anchor already ends in a separator, so one goes only between names; without names the
    // text is the anchor itself.
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

AbsoluteForm absolute_form_in(const std::string& path, const std::string& cwd, platform::os::Os os) {
  if (os == platform::os::Os::windows) return windows_form(path, cwd);
  AbsoluteForm form;
  form.anchor = "/";
  // The names of cwd go in first, so an empty path gives cwd itself.
  if (path.empty() || path.front() != '/') append_names(form, cwd, '/');
  append_names(form, path, '/');
  return form;
}

}  // namespace core::storage::fs
