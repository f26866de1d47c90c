#pragma once
#include <filesystem>
#include <optional>

namespace platform::user_folders {

// The value of a variable of the process environment as a path; nothing when it is unset or
// empty. Windows reads it as UTF-16, so that a folder name outside the ANSI code page survives.
std::optional<std::filesystem::path> environment_path(const char* name);

// The user's home folder as the system records it apart from the environment: the password
// database's entry on macOS and Linux, the profile known folder on Windows; nothing when the
// system has none.
std::optional<std::filesystem::path> recorded_home();

}  // namespace platform::user_folders
