/*
 * Looks up user folders through the C library, giving nothing for a null or empty string.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/user_folders.h"

namespace platform::user_folders {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> recorded_home() {
  // The entry sits in storage that later password lookups may overwrite; the returned path is a
  // copy.
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) return std::nullopt;
  return std::filesystem::path(pw->pw_dir);
}

}  // namespace platform::user_folders
