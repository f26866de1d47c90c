// The Windows side of the web-view runtime check: registry reads and the loader of the web view.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "app/startup_diagnostics.h"

namespace app {
namespace {

std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> read_registry_text(RegistryRoot root, const std::string& sub_key, const std::string& name) {
  HKEY key = nullptr;
  const HKEY base = root == RegistryRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  if (RegOpenKeyExW(base, wide(sub_key).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::string> result;
  DWORD type = 0;
  DWORD bytes = 0;
  const std::wstring value_name = wide(name);
  if (RegQueryValueExW(key, value_name.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) ==
        ERROR_SUCCESS) {
      data.resize(wcsnlen(data.c_str(), data.size()));
      result = narrow(data);
    }
  }
  // Values of other types count as absent.
  RegCloseKey(key);
  return result;
}

std::optional<std::string> load_web_view_loader() {
  if (LoadLibraryW(L"WebView2Loader.dll")) return std::nullopt;  // stays loaded for the host
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = text ? narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return _error_repr("OSError", "[WinError " + std::to_string(code) + "] " + message);
}

}  // namespace

std::optional<WindowsRuntimeProbe> _platform_runtime_probe() {
  WindowsRuntimeProbe probe;
  probe.read_value = read_registry_text;
  probe.selector_variable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
  probe.read_variable = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  probe.bridge_label = "WebView2Loader";
  probe.load_bridge = load_web_view_loader;
  return probe;
}

}  // namespace app
