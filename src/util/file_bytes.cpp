#include "util/file_bytes.h"

#include <openssl/rand.h>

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

void replace(const std::filesystem::path& path, std::string_view data) {
  // Each writer has its own temporary file, so two writers of the same name never share one; a
  // name already taken is drawn again.
  std::error_code error;
  File file;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) {
      fail("no random name for", path, std::make_error_code(std::errc::io_error));
    }
    std::string suffix = ".";
    for (const unsigned char b : random) {
      suffix += "0123456789abcdef"[b >> 4];
      suffix += "0123456789abcdef"[b & 15];
    }
    // Built as a path: the name's characters pass unconverted on every system.
    std::filesystem::path name = ".";
    name += path.filename();
    name += suffix + ".tmp";
    temp = path.parent_path() / name;
    file = File::open(temp, {.write = true, .create = true, .exclusive = true, .follow_links = false}, error);
    if (error != std::errc::file_exists) break;
  }
  if (error) fail("cannot create", path, error);
  std::error_code written = file.write_all(data);
  if (const auto closed = file.close(); !written) written = closed;
  if (written) {
    (void)remove_file(temp);
    fail("cannot write", path, written);
  }
  error = rename_over(temp, path);
  if (error) {
    (void)remove_file(temp);
    fail("cannot replace", path, error);
  }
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
