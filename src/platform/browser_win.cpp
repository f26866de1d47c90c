// The default browser on Windows: the shell's handler for the URL's scheme.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/browser.h"
#include "platform/win_text.h"

namespace platform::browser {
namespace {

class WindowsBrowser : public Browser {
 public:
  bool open(const std::string& url) override {
    try {
      const auto wide = win_text::widen(url);
      if (!wide || wide->empty()) return false;
      // No command line is built: the URL goes to the registered handler as one argument.
      const auto result = ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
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
