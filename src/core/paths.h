#pragma once
#include <filesystem>
#include <string>

#include "platform/os.h"

namespace core::paths {

inline constexpr const char* DIR_NAME = ".corvaz";

// ~/.corvaz; neither created nor checked. Throws std::runtime_error when the home folder cannot
// be determined.
std::filesystem::path data_dir();

// The diagnostic log file: ~/.corvaz/startup.log, on Windows %LOCALAPPDATA%\Corvaz\startup.log.
// Creates nothing.
std::filesystem::path diag_log_path();

// The home folder: HOME (USERPROFILE on Windows), else the one the system records (the password
// database, on Windows the profile folder). Throws std::runtime_error when neither gives one.
std::filesystem::path home_dir();

// diag_log_path() by the rules of `os`; tests of the Windows rules pass it.
std::filesystem::path diag_log_path_for(platform::os::Os os);

}  // namespace core::paths
