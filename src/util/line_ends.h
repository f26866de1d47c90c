#pragma once
#include <string>

namespace util {

// Text as a text-mode reader sees it: CR LF and lone CR become LF.
std::string universal_newlines(const std::string& text);

// LF written as CR LF (what a text-mode writer does on Windows).
std::string crlf_newlines(const std::string& text);

}  // namespace util
