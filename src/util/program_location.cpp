#include "util/program_location.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <mutex>
#include <system_error>

#include "util/path_text.h"

namespace util {
namespace {

std::mutex& path_mutex() {
  static std::mutex m;
  return m;
}
std::string& recorded_path() {
  static std::string path;
  return path;
}

}  // namespace

void record_program_path(const std::string& argv0) {
  std::lock_guard<std::mutex> lock(path_mutex());
  recorded_path() = argv0;
}

std::string program_path() {
  std::lock_guard<std::mutex> lock(path_mutex());
  return recorded_path();
}

#ifdef _WIN32
std::filesystem::path executable_path() {
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = 0;
  // A result that fills the buffer was cut short: try a larger one.
  while ((n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()))) >= name.size()) {
    name.resize(name.size() * 2);
  }
  if (n == 0) return {};
  name.resize(n);
  // The loader's path may run through a link or a junction; resolved as on Linux.
  std::error_code ec;
  const std::filesystem::path exe(name);
  const auto resolved = std::filesystem::canonical(exe, ec);
  return ec ? exe : resolved;
}
#else
std::filesystem::path executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Only an absolute answer names the executable; anything else would be read against the
  // current folder.
  if (ec || !exe.is_absolute()) return {};
  return exe;
}
#endif

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

std::optional<std::filesystem::path> program_path_dir() {
  const std::string argv0 = program_path();
  // A bare name was looked up in PATH, not in the current folder: it names no folder of its
  // own, and the running executable's folder tells where it was found. Windows also separates
  // with a backslash, and "C:prog.exe" names a folder of drive C:.
#ifdef _WIN32
  constexpr const char* separators = "/\\:";
#else
  constexpr const char* separators = "/";
#endif
  if (argv0.empty() || argv0.find_first_of(separators) == std::string::npos) return std::nullopt;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path_text::from_utf8(argv0), ec);
  if (ec) return std::nullopt;
  // Resolve links as far as the path exists, keeping the rest as written.
  const auto resolved = std::filesystem::weakly_canonical(p, ec);
  if (!ec) p = resolved;
  return p.parent_path();
}

}  // namespace util
