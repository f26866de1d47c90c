/*
 * Works out the home, data and diagnostic log paths from the environment and the system's record,
 * touching no files at those paths. The lookups run afresh on each call.
 */
#include "core/paths.h"

#include <stdexcept>

#include "platform/user_folders.h"

namespace core::paths {

using platform::os::current_os;
using platform::os::Os;

std::filesystem::path home_dir() {
  const char* var = current_os() == Os::windows ? "USERPROFILE" : "HOME";
  if (auto home = platform::user_folders::environment_path(var)) return *home;
  if (auto home = platform::user_folders::recorded_home()) return *home;
  throw std::runtime_error("Could not determine home directory.");
}

std::filesystem::path data_dir() { return home_dir() / DIR_NAME; }

std::filesystem::path diag_log_path_for(Os os) {
  if (os == Os::windows) {
    const auto local = platform::user_folders::environment_path("LOCALAPPDATA");
    // home_dir() runs, and can throw, only when LOCALAPPDATA gave nothing; the result is then
    // Corvaz/startup.log under the home folder.
    const std::filesystem::path base = local ? *local : home_dir();
    return base / "Corvaz" / "startup.log";
  }
  return data_dir() / "startup.log";
}

std::filesystem::path diag_log_path() { return diag_log_path_for(current_os()); }

}  // namespace core::paths
