#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits (OpenSSL).
#include <filesystem>
#include <string>
#include <string_view>

namespace core::storage::sha256 {

std::string hex_of(std::string_view data);

// The digest of a file's bytes, read in pieces of `piece` bytes so that a file is never held
// whole. Throws std::system_error when the file cannot be opened or read.
inline constexpr std::size_t PIECE = 1048576;
std::string hex_of_file(const std::filesystem::path& path, std::size_t piece = PIECE);

}  // namespace core::storage::sha256
