/*
 * Converts text between UTF-8 and UTF-16 in two calls each way: the first measures, the second
 * fills a string of exactly that size.
 */
#include "platform/win_text.h"

#include <windows.h>

#include <climits>

namespace platform::win_text {

std::optional<std::wstring> widen(std::string_view text) {
  // The API fails on a length of zero, so without this line empty text would be reported as
  // invalid.
  if (text.empty()) return std::wstring();
  if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n) != n) return std::nullopt;
  return out;
}

std::string narrow(std::wstring_view text) {
  // The API takes an int length; text beyond that gives an empty string, as a failed conversion
  // does.
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace platform::win_text
