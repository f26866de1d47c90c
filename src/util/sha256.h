#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits (OpenSSL).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace util::sha256 {

std::string hex_of(std::string_view data);

// One digest fed in pieces, for bytes that arrive while they are read for another purpose.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const void* data, std::size_t n);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of a file's bytes, read in pieces of `piece` bytes so that a file is never held
// whole. Throws std::system_error when the file cannot be opened or read.
inline constexpr std::size_t PIECE = 1048576;
std::string hex_of_file(const std::filesystem::path& path, std::size_t piece = PIECE);

}  // namespace util::sha256
