#include "platform/webview_library_win.h"

#include <windows.h>

#include <cstring>

#include "platform/win_text.h"

namespace platform::webview::library {
namespace {

std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = text ? win_text::narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return "[WinError " + std::to_string(code) + "]" + (message.empty() ? "" : " " + message);
}

// The running executable's folder, with a trailing backslash; empty when it cannot be read.
std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated: a long-path install
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

template <typename Fn>
bool find(HMODULE module, const char* name, Fn& slot, std::string& failure) {
  // The library's functions are plain C functions: the cast only names their type.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (slot) return true;
  if (failure.empty())
    failure = std::string("the library has no ") + name + " (" + system_message(GetLastError()) + ")";
  return false;
}

Loaded load_once() {
  Loaded out;
  const std::wstring folder = program_folder();
  if (folder.empty()) {
    out.failure = "the program's own folder is unknown (" + system_message(GetLastError()) + ")";
    return out;
  }
  const std::wstring file = folder + L"libwebview.dll";
  out.path = win_text::narrow(file);
  // A full path, and for its imports (the C++ runtime) the program's folder and System32 only:
  // neither the current folder nor PATH can put another DLL in its place.
  HMODULE module = LoadLibraryExW(
      file.c_str(), nullptr,
      LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    out.failure = system_message(GetLastError());
    return out;
  }
  static Api api{};
  bool all = true;
  all &= find(module, "webview_create", api.create, out.failure);
  all &= find(module, "webview_destroy", api.destroy, out.failure);
  all &= find(module, "webview_dispatch", api.dispatch, out.failure);
  all &= find(module, "webview_navigate", api.navigate, out.failure);
  all &= find(module, "webview_set_html", api.set_html, out.failure);
  all &= find(module, "webview_init", api.init, out.failure);
  all &= find(module, "webview_eval", api.eval, out.failure);
  all &= find(module, "webview_bind", api.bind, out.failure);
  all &= find(module, "webview_return", api.respond, out.failure);
  all &= find(module, "webview_version", api.version, out.failure);
  if (all) out.api = &api;  // the module stays loaded for the rest of the process
  return out;
}

}  // namespace

const Loaded& load() {
  static const Loaded loaded = load_once();  // a thread-safe one-time initialisation
  return loaded;
}

std::string version_text(const Api& api) {
  const VersionInfo* info = api.version ? api.version() : nullptr;
  if (!info) return "unknown";
  const auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
  return field(info->version_number, sizeof info->version_number) + field(info->pre_release, sizeof info->pre_release) +
         field(info->build_metadata, sizeof info->build_metadata);
}

}  // namespace platform::webview::library
