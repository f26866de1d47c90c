#pragma once
// Paths as UTF-8 text, the form every path takes in this program's strings and JSON. A
// std::filesystem::path made from a plain std::string, or its string(), uses the ANSI code page
// on Windows; these go through UTF-8 on every system.
#include <filesystem>
#include <string>
#include <string_view>

namespace util::path_text {

inline std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace util::path_text
