// The message box on Windows: MessageBoxW of user32.
#include <windows.h>

#include "platform/message_box.h"

namespace platform::message_box {
namespace {

// Bytes that are not UTF-8 become U+FFFD: a garbled character beats no box at all.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

void show_error(const std::string& title, const std::string& text) noexcept {
  try {
    ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_ICONERROR | MB_OK);
  } catch (...) {
    // Out of memory for the wide copies: the failure is already in the log.
  }
}

}  // namespace platform::message_box
