// The path guard: every path from the page passes here before anything is listed, read,
// hashed, uploaded or deleted.
#include "core/storage/drives.h"

namespace core::storage::drives {

bool _is_link_like(const std::string& path) {
  const auto st = fs::stat(path, false);
  return !st || st->is_symlink;
}

bool lexically_under(const fs::AbsoluteForm& b, const fs::AbsoluteForm& a) {
  if (b.anchor != a.anchor || a.names.size() > b.names.size()) return false;
  for (std::size_t i = 0; i < a.names.size(); ++i) {
    if (a.names[i] != b.names[i]) return false;
  }
  return true;
}

std::optional<std::string> safe_external_path(const std::string& path, const std::vector<std::string>& roots,
                                              bool regular_file) {
  const auto candidate = fs::absolute_form(path);
  if (!candidate) return std::nullopt;
  const auto resolved_text = fs::resolve_strict(candidate->text());
  if (!resolved_text) return std::nullopt;
  const auto resolved = fs::absolute_form(*resolved_text);
  if (!resolved) return std::nullopt;

  for (const auto& root_text : roots) {
    const auto lexical_root = fs::absolute_form(root_text);
    if (!lexical_root) continue;
    const auto resolved_root_text = fs::resolve_strict(lexical_root->text());
    if (!resolved_root_text) continue;  // unplugged or unreachable root
    const auto resolved_root = fs::absolute_form(*resolved_root_text);
    if (!resolved_root) continue;
    if (!lexically_under(*resolved, *resolved_root)) continue;
    if (!lexically_under(*candidate, *lexical_root)) continue;

    // The root and what lies above it are trusted; every step below it must be a plain entry,
    // even one whose link would lead back inside the same drive. ".." is stepped through as
    // written.
    bool link_free = true;
    std::string step = lexical_root->text();
    for (std::size_t i = lexical_root->names.size(); i < candidate->names.size(); ++i) {
      step = fs::join(step, candidate->names[i]);
      if (_is_link_like(step)) {
        link_free = false;
        break;
      }
    }
    if (!link_free) continue;

    if (regular_file) {
      const auto st = fs::stat(*resolved_text, true);
      if (!st || !st->is_regular) continue;
    }
    return resolved_text;
  }
  return std::nullopt;
}

}  // namespace core::storage::drives
