#pragma once
// The folder walk of the listings, the clip scan and the deletion: top-down, depth first, each
// folder before anything below it; links to folders are never entered and a folder that cannot
// be listed is skipped silently with everything below it.
#include <functional>
#include <string>
#include <vector>

namespace core::storage::folder_walk {

struct Folder {
  std::string path;
  std::vector<std::string> dirs;   // folders and links to folders, in listing order
  std::vector<std::string> files;  // every other entry, in listing order
};

// Calls `visit` for every folder reached from `top`. The visitor may remove or reorder
// `dirs`; the walk then enters the remaining ones in that order. Never throws on its own.
void walk(const std::string& top, const std::function<void(Folder&)>& visit);

}  // namespace core::storage::folder_walk
