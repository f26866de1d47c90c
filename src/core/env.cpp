/*
 * Takes the environment name from the first source that holds any text and passes it through one
 * check against ENVS. A stamped file outranks the variable, and a bad stamp throws instead of
 * falling through to it. Blank text counts as no value at either source.
 */
#include "core/env.h"

#include <cstdio>
#include <cstdlib>

#include "util/program_location.h"
#include "util/quoted.h"
#include "util/utf8.h"
#include "util/file_read.h"

namespace core::env {

std::string _validate(const std::string& value, const std::string& source) {
  for (const char* name : ENVS) {
    // The match is exact and case-sensitive: "Prod" throws, and the message lists dev/stage/prod.
    if (value == name) return value;
  }
  std::string names;
  for (const char* name : ENVS) {
    if (!names.empty()) names += "/";
    names += name;
  }
  throw InvalidValueError(source + " is " + util::quoted_literal(value) + ", expected one of " + names);
}

std::vector<std::filesystem::path> _search_dirs() {
  // A native build never runs from a self-unpacking archive, so the list starts with the folder
  // of the start path.
  std::vector<std::filesystem::path> dirs;
  if (auto dir = util::program_path_dir()) dirs.push_back(*dir);
  if (auto exe = util::executable_dir(); !exe.empty()) dirs.push_back(exe);
  return dirs;
}

namespace {

// Call it only with bytes that failed the UTF-8 check, since the loop must stop at a bad byte:
// "dev" followed by 0xff reports byte 0xff at position 3.
std::string decode_error_text(const std::string& bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len;
    if (!util::utf8::decode_at(bytes, pos, len)) break;
    pos += len;
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "BUILD_ENV is not UTF-8 text: byte 0x%02x at position %zu",
                static_cast<unsigned>(static_cast<unsigned char>(bytes[pos])), pos);
  return buf;
}

}  // namespace

std::optional<std::string> _bundled_env() { return _bundled_env(_search_dirs()); }

std::optional<std::string> _bundled_env(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    const auto bytes = util::read_whole_file(dir / "BUILD_ENV");
    if (!bytes) continue;
    // Bad bytes end the search here; later folders are not tried.
    if (!util::utf8::is_valid(*bytes)) throw DecodingError(decode_error_text(*bytes));
    std::string text = util::utf8::strip(*bytes);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::string current_env() {
  if (auto stamped = _bundled_env()) return _validate(*stamped, "the bundled BUILD_ENV file");
  const char* raw = std::getenv("CORVAZ_ENV");
  // An unset variable reads as empty. Invalid bytes are replaced, so they raise no DecodingError
  // here.
  const std::string from_var = util::utf8::strip(util::utf8::replace_invalid(raw ? raw : ""));
  if (!from_var.empty()) return _validate(from_var, "CORVAZ_ENV");
  return "dev";
}

}  // namespace core::env
