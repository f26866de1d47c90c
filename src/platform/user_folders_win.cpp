#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/user_folders.h"

namespace platform::user_folders {
namespace {

// The program names its variables in ASCII.
std::wstring widen_ascii(const char* name) {
  std::wstring out;
  for (const char* c = name; *c; ++c) out += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  return out;
}

}  // namespace

std::optional<std::filesystem::path> environment_path(const char* name) {
  const std::wstring wide_name = widen_ascii(name);
  // The size asked for may grow between the two calls if another thread sets the variable.
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::nullopt;  // unset or empty
    if (n < value.size()) {
      value.resize(n);
      return std::filesystem::path(value);
    }
    value.resize(n);
  }
}

std::optional<std::filesystem::path> recorded_home() {
  PWSTR folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && folder && *folder) out = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);  // owed even when the call fails
  return out;
}

}  // namespace platform::user_folders
