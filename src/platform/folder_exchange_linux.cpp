#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/folder_exchange.h"

namespace platform::folder_exchange {

std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return {errno, std::generic_category()};
}

bool unsupported(const std::error_code& error) noexcept {
  // EINVAL: the file system has no exchange (FAT, some FUSE ones); ENOSYS: a kernel older than 3.15
  // or a sandbox that filters the call.
  return error == std::errc::invalid_argument || error == std::errc::operation_not_supported ||
         error == std::errc::function_not_supported;
}

std::string identity(const std::filesystem::path& folder) noexcept {
  try {
    struct stat st {};
    // The folder itself, never what a link at the path points to.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
  } catch (...) {
    return {};
  }
}

}  // namespace platform::folder_exchange
