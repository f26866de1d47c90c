// The default browser on Windows: the shell's handler for the URL's scheme.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/browser.h"

namespace platform::browser {
namespace {

std::wstring widen(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class WindowsBrowser : public Browser {
 public:
  bool open(const std::string& url) override {
    try {
      // No command line is built: the URL goes to the registered handler as one argument.
      const auto result = ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      return reinterpret_cast<INT_PTR>(result) > 32;
    } catch (...) {
      return false;
    }
  }
};

}  // namespace

Browser& system_browser() {
  static WindowsBrowser browser;
  return browser;
}

}  // namespace platform::browser
