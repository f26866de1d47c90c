// A stand-in for the maker's installer: writes the words it was started with, one a line, to "<its
// own path>.args" and ends. The program under test hands an update over to it.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <string>

int main() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) return 2;
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring text;
  for (int i = 1; i < count; ++i) text += std::wstring(words[i]) + L"\n";
  // Whether the program that started it had a console to give it: a detached start gives none.
  text += GetConsoleWindow() ? L"console\n" : L"no console\n";
  LocalFree(words);
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
  const std::wstring out = std::wstring(self) + L".args";
  HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}
