#pragma once
#include <filesystem>
#include <string>

// The start-up code's own writer of the diagnostic log.
namespace app {

// Appends one redacted, untagged line. Never throws.
void _diag(const std::string& msg);

// diag_log_path() after its folder has been made to exist (0700 outside Windows). Throws
// std::filesystem::filesystem_error when the folder cannot be created.
std::filesystem::path _diag_log_path();

// Masks secrets left in the existing log by older builds: rewrites the file once when redaction
// changes it (as UTF-8, invalid bytes replaced by U+FFFD), by writing the masked log beside it
// and renaming that over it, so that a write that fails (a full disk) leaves the old log whole.
// Leaves it untouched otherwise (or when it is missing). Never throws.
void _scrub_existing_log();

}  // namespace app
