#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace core::paths {

using platform::os::current_os;
using platform::os::Os;

std::filesystem::path home_dir() {
  const char* var = current_os() == Os::windows ? "USERPROFILE" : "HOME";
  if (const char* home = std::getenv(var); home && *home) return home;
  if (current_os() != Os::windows) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  }
  throw std::runtime_error("Could not determine home directory.");
}

std::filesystem::path data_dir() { return home_dir() / DIR_NAME; }

std::filesystem::path diag_log_path_for(Os os) {
  if (os == Os::windows) {
    const char* local = std::getenv("LOCALAPPDATA");
    const std::filesystem::path base = (local && *local) ? std::filesystem::path(local) : home_dir();
    return base / "Corvaz" / "startup.log";
  }
  return data_dir() / "startup.log";
}

std::filesystem::path diag_log_path() { return diag_log_path_for(current_os()); }

}  // namespace core::paths
