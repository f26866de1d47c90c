// Fuzzes the version-line reader of the project file and the patch bump: any file text gives
// either the one version or an error, and a bump either adds one to the last part or refuses.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "version.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zentu-version-fuzz-" + std::to_string(getpid()) + ".toml");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(scratch_file(), std::ios::binary | std::ios::trunc) << text;
  std::string found;
  try {
    found = version::read(scratch_file());
    check(found.find('"') == std::string::npos);
  } catch (const std::exception&) {
    return 0;  // not exactly one version line, or not text: refused
  }
  try {
    const std::string bumped = version::bump_patch(found);
    check(!bumped.empty());
    // Only the last dotted part changes.
    const auto dot = found.rfind('.');
    const std::string head = dot == std::string::npos ? "" : found.substr(0, dot + 1);
    check(bumped.compare(0, head.size(), head) == 0);
  } catch (const std::exception&) {
  }
  return 0;
}
