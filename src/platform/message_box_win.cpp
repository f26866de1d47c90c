// The message box on Windows: MessageBoxW of user32.
#include <windows.h>

#include "platform/message_box.h"
#include "platform/win_text.h"
#include "util/utf8.h"

namespace platform::message_box {
namespace {

// Bytes that are not UTF-8 become U+FFFD: a garbled character beats no box at all.
std::wstring widen(const std::string& utf8) {
  return win_text::widen(util::utf8::replace_invalid(utf8)).value_or(std::wstring());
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
