#pragma once
#include <filesystem>
#include <string>

namespace core::paths {

inline constexpr const char* DIR_NAME = ".corvaz";

// ~/.corvaz; neither created nor checked. Throws std::runtime_error when the home folder cannot
// be determined.
std::filesystem::path data_dir();

// The diagnostic log file: ~/.corvaz/startup.log, on Windows %LOCALAPPDATA%\Corvaz\startup.log.
// Creates nothing.
std::filesystem::path diag_log_path();

// The home folder: HOME (USERPROFILE on Windows), else the password database. Throws
// std::runtime_error when neither gives one.
std::filesystem::path home_dir();

// The platform the path rules are for; tests of the Windows rules set it.
enum class Os { linux_os, windows, macos };
Os current_os();
std::filesystem::path diag_log_path_for(Os os);

}  // namespace core::paths
