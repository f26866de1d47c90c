// The Windows side of the web-view runtime check: registry reads and the load of the web-view
// library.
#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>

#include "app/startup_diagnostics.h"
#include "platform/webview_library_win.h"
#include "platform/win_text.h"

namespace app {
namespace {

// Key, value and variable names are the program's own ASCII texts.
std::wstring wide(const std::string& text) { return platform::win_text::widen(text).value_or(std::wstring()); }

using platform::win_text::narrow;

bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The text of a REG_SZ or REG_EXPAND_SZ value (not expanded), up to its first NUL; values of
// other types count as absent.
std::optional<std::string> query_text(HKEY key, const std::wstring& name) {
  // A value that grows between the size query and the read is asked for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || !is_text_type(type)) {
      return std::nullopt;
    }
    // Rounded up for an odd byte count. The text ends at its first NUL or, for data stored
    // without one, at the data's end.
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    const LSTATUS status =
        RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS || !is_text_type(type)) return std::nullopt;
    data.resize(wcsnlen(data.c_str(), size / sizeof(wchar_t)));
    return narrow(data);
  }
  return std::nullopt;
}

// Opened read-only and without a registry-view flag, so the WOW6432Node location names the
// 32-bit view itself; closed again whatever the read gave.
std::optional<std::string> read_registry_text(RegistryRoot root, const std::string& sub_key, const std::string& name) {
  HKEY key = nullptr;
  const HKEY base = root == RegistryRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  if (RegOpenKeyExW(base, wide(sub_key).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  const std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> closer(key, &RegCloseKey);
  return query_text(key, wide(name));
}

// The process environment itself: the C runtime's getenv would hand out the ANSI code page's
// rendering of a value, not its UTF-8.
std::optional<std::string> read_environment_variable(const std::string& name) {
  const std::wstring wide_name = wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty text".
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.assign(n, L'\0');  // n counts the terminating NUL when the buffer was too small
  }
}

// The web-view library stands where a .NET host would: loading it (from the program's folder,
// its C++ runtime from there or System32) is what the window needs first. The host uses the
// same loaded module when its loop starts.
std::optional<std::string> load_web_view_library() {
  const auto& loaded = platform::webview::library::load();
  if (loaded.api) return std::nullopt;
  return _error_repr("OSError", loaded.failure);
}

}  // namespace

std::optional<WindowsRuntimeProbe> _platform_runtime_probe() {
  WindowsRuntimeProbe probe;
  probe.read_value = read_registry_text;
  // The library's built-in WebView2 loader picks the runtime: this variable names a fixed-version
  // runtime folder to use instead of the installed one, so it is the variable that decides.
  probe.selector_variable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
  probe.read_variable = read_environment_variable;
  probe.bridge_label = platform::webview::library::DLL_NAME;
  probe.load_bridge = load_web_view_library;
  return probe;
}

}  // namespace app
