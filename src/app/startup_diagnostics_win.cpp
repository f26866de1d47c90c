// The Windows side of the web-view runtime check: registry reads and the loader of the web view.
#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>

#include "app/startup_diagnostics.h"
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

std::optional<std::string> load_web_view_loader() {
  // From the program's folder or the system's only, never the working folder: the host's later
  // load by name finds this module again, which stays loaded for it.
  constexpr DWORD kSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  if (LoadLibraryExW(L"WebView2Loader.dll", nullptr, kSearch)) return std::nullopt;
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = text ? narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return _error_repr("OSError", "[WinError " + std::to_string(code) + "]" + (message.empty() ? "" : " " + message));
}

}  // namespace

std::optional<WindowsRuntimeProbe> _platform_runtime_probe() {
  WindowsRuntimeProbe probe;
  probe.read_value = read_registry_text;
  probe.selector_variable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
  probe.read_variable = read_environment_variable;
  probe.bridge_label = "WebView2Loader";
  probe.load_bridge = load_web_view_loader;
  return probe;
}

}  // namespace app
