#include "core/storage/folder_walk.h"

#include "core/storage/fs_ops.h"

namespace core::storage::folder_walk {

void walk(const std::string& top, const std::function<void(Folder&)>& visit) {
  const auto entries = fs::list_dir(top);
  if (!entries) return;
  Folder folder;
  folder.path = top;
  for (const auto& e : *entries) {
    (e.leads_to_dir ? folder.dirs : folder.files).push_back(e.name);
  }
  visit(folder);
  for (const auto& name : folder.dirs) {
    const std::string sub = fs::join(top, name);
    // A link to a folder is listed among the folders but never entered.
    const auto own = fs::stat(sub, false);
    if (!own || own->is_symlink) continue;
    walk(sub, visit);
  }
}

}  // namespace core::storage::folder_walk
