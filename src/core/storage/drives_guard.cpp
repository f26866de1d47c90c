// The path guard: every path from the page passes here before anything is listed, read,
// hashed, uploaded or deleted.
#include "core/storage/drives.h"

namespace core::storage::drives {

bool _is_link_like(const std::string& path) {
  // The status is read without following links; a followed status would describe the target and
  // hide the link itself.
  const auto st = fs::stat(path, false);
  return !st || st->is_symlink;
}

bool lexically_under(const fs::AbsoluteForm& b, const fs::AbsoluteForm& a, bool fold_case) {
  const auto same = [fold_case](const std::string& x, const std::string& y) {
    return fold_case ? fs::lower(x) == fs::lower(y) : x == y;
  };
  // Whole names are compared, so /media/usb2 is not under /media/usb: the names differ at index 1.
  // The size test comes first because the loop indexes b by a's length.
  if (!same(b.anchor, a.anchor) || a.names.size() > b.names.size()) return false;
  for (std::size_t i = 0; i < a.names.size(); ++i) {
    if (!same(a.names[i], b.names[i])) return false;
  }
  return true;
}

namespace {

bool link_free(const fs::AbsoluteForm& lexical_root, const std::vector<std::string>& below, const GuardFs& gfs) {
  if (gfs.link_free_below) return gfs.link_free_below(lexical_root.text(), below);
  fs::AbsoluteForm step = lexical_root;
  // The path grows one name at a time: root /media/usb with names a, b tests /media/usb/a, then
  // /media/usb/a/b. The root itself is not tested, and an empty list passes.
  for (const auto& name : below) {
    step.names.push_back(name);
    if (gfs.is_link_like(step.text())) return false;
  }
  return true;
}

}  // namespace

const GuardFs& host_guard_fs() {
  // The initializers are positional and must follow the field order of GuardFs. The link test and
  // the regular-file test share one signature, so swapping them would still compile.
  static const GuardFs host{
      [](const std::string& path) { return fs::absolute_form(path); },
      [](const std::string& path) { return fs::resolve_strict(path); },
      [](const std::string& path) { return _is_link_like(path); },
      [](const std::string& path) {
        const auto st = fs::stat(path, true);
        return st && st->is_regular;
      },
      fs::host_folds_case(),
      [](const std::string& root, const std::vector<std::string>& names) { return fs::link_free_below(root, names); },
  };
  return host;
}

std::optional<std::string> safe_external_path(const std::string& path, const std::vector<std::string>& roots,
                                              bool regular_file) {
  return safe_external_path(path, roots, regular_file, host_guard_fs());
}

std::optional<std::string> safe_external_path(const std::string& path, const std::vector<std::string>& roots,
                                              bool regular_file, const GuardFs& gfs) {
  const auto candidate = gfs.absolute_form(path);
  if (!candidate) return std::nullopt;
  const auto resolved_text = gfs.resolve_strict(candidate->text());
  if (!resolved_text) return std::nullopt;
  const auto resolved = gfs.absolute_form(*resolved_text);
  if (!resolved) return std::nullopt;

  for (const auto& root_text : roots) {
    const auto lexical_root = gfs.absolute_form(root_text);
    if (!lexical_root) continue;
    const auto resolved_root_text = gfs.resolve_strict(lexical_root->text());
    if (!resolved_root_text) continue;  // unplugged or unreachable root
    const auto resolved_root = gfs.absolute_form(*resolved_root_text);
    if (!resolved_root) continue;
    // Both comparisons are needed: this one refuses /media/usb/x when x leads to /etc, the next
    // refuses a path written elsewhere that merely resolves into the drive.
    if (!lexically_under(*resolved, *resolved_root, gfs.fold_case)) continue;
    // This also guarantees that the candidate has at least as many names as the root, which the
    // iterator offset below relies on.
    if (!lexically_under(*candidate, *lexical_root, gfs.fold_case)) continue;

    // The root and what lies above it are trusted; every step below it must be a plain entry,
    // even one whose link would lead back inside the same drive. ".." is stepped through as
    // written.
    const auto first_below = candidate->names.begin() + static_cast<std::ptrdiff_t>(lexical_root->names.size());
    const std::vector<std::string> below(first_below, candidate->names.end());
    // A failed test moves on to the next root, since another one may still admit the path.
    if (!link_free(*lexical_root, below, gfs)) continue;
    if (regular_file && !gfs.is_regular_file(*resolved_text)) continue;
    // The caller gets the resolved text, not the path as it was passed in.
    return resolved_text;
  }
  return std::nullopt;
}

}  // namespace core::storage::drives
