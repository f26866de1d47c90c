#include "util/program_location.h"

#include <mutex>
#include <system_error>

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

std::filesystem::path executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::optional<std::filesystem::path> program_path_dir() {
  const std::string argv0 = program_path();
  // A bare name was looked up in PATH, not in the current folder: it names no folder of its
  // own, and the running executable's folder tells where it was found.
  if (argv0.empty() || argv0.find('/') == std::string::npos) return std::nullopt;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(argv0, ec);
  if (ec) return std::nullopt;
  // Resolve links as far as the path exists, keeping the rest as written.
  const auto resolved = std::filesystem::weakly_canonical(p, ec);
  if (!ec) p = resolved;
  return p.parent_path();
}

}  // namespace util
