/*
 * Moves whole files between disk and memory through File, turning each error code that stops the
 * work into a std::system_error whose text names the step and the path.
 */
#include "util/file_bytes.h"

#include <system_error>

#include "util/file.h"

namespace util::file_bytes {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, std::error_code error) {
  throw std::system_error(error, what + " '" + path.string() + "'");
}

}  // namespace

void write(const std::filesystem::path& path, std::string_view data) {
  std::error_code error;
  File file = File::open(path, {.write = true, .create = true, .truncate = true}, error);
  if (error) fail("cannot create", path, error);
  if (const auto e = file.write_all(data)) fail("cannot write", path, e);
  // Closed by hand because the destructor would drop a failure reported only at close.
  if (const auto e = file.close()) fail("cannot write", path, e);
}

std::string read(const std::filesystem::path& path) {
  std::error_code error;
  File file = File::open(path, {.read = true}, error);
  if (error) fail("cannot open", path, error);
  std::string out;
  // The size only saves reallocations: reading runs until 0 bytes come back, and a failure here is
  // cleared by the next read.
  if (const auto size = file.size(error); !error && size > 0) out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    const std::size_t n = file.read(buf, sizeof buf, error);
    if (error) fail("cannot read", path, error);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace util::file_bytes
