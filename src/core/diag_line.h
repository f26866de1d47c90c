#pragma once
#include <filesystem>
#include <string>

#include "platform/os.h"

namespace core::diag_line {

// One line of the diagnostic log as every writer lays it out: local time to the second
// ("YYYY-MM-DDTHH:MM:SS"), two blanks, the tag (may be empty; a tagged writer passes "[tag] "),
// the message, the platform's line end. The message is written as given: core::Logger masks it
// before it comes here.
std::string format_line(const std::string& tag, const std::string& message);

// The same for a given platform's line ends (CR LF on Windows, at every line break).
std::string format_line_for(platform::os::Os os, const std::string& tag, const std::string& message);

// The local time now as "YYYY-MM-DDTHH:MM:SS".
std::string local_timestamp();

// Appends `line` to the diagnostic log with one open-append-close, creating its folder (and
// parents), keeping the folder 0700 and the file 0600 where the platform has such modes. Bytes
// that are not valid UTF-8 are written as U+FFFD. Returns false when the line was lost; never
// throws.
bool append_to_diag_log(const std::string& line);

}  // namespace core::diag_line
