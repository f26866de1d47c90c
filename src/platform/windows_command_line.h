#pragma once
// The one text a Windows program receives as its command line, built from an argument vector.
#include <string>
#include <vector>

namespace platform::windows_command_line {

// Joins `argv` with blanks, each argument quoted so that CommandLineToArgvW (and the C runtime's
// parser) give back exactly the same vector: an argument that is empty or holds a blank, tab,
// line feed, vertical tab or double quote is put in double quotes, a quote inside becomes \" and
// the backslashes just before a quote, or before the closing quote, are doubled. Other arguments
// stay as they are. Works on UTF-8 text: no byte of a multi-byte sequence is one of those marks.
std::string join(const std::vector<std::string>& argv);

}  // namespace platform::windows_command_line
