#include "version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/env.h"
#include "core/record_file.h"
#include "util/decimal_integer.h"
#include "util/file.h"
#include "util/line_ends.h"
#include "util/utf8.h"

namespace version {
namespace {

struct Match {
  std::size_t begin;          // start of the line's "version"
  std::size_t end;            // one past the closing quote
  std::string value;          // text between the quotes
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `version`, white space, `=`, white space, `"..."` at the start of a line; the white space
// may span lines, the quoted text may hold anything but a double quote.
std::vector<Match> find_matches(const std::string& text) {
  std::vector<Match> found;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const bool line_start = pos == 0 || text[pos - 1] == '\n';
    if (line_start && text.compare(pos, 7, "version") == 0) {
      std::size_t p = pos + 7;
      while (p < text.size() && is_blank(text[p])) ++p;
      if (p < text.size() && text[p] == '=') {
        ++p;
        while (p < text.size() && is_blank(text[p])) ++p;
        if (p < text.size() && text[p] == '"') {
          const std::size_t close = text.find('"', p + 1);
          if (close != std::string::npos) {
            found.push_back({pos, close + 1, text.substr(p + 1, close - p - 1)});
            pos = close + 1;
            continue;
          }
        }
      }
    }
    ++pos;
  }
  return found;
}

std::string read_text(const std::filesystem::path& path) {
  // Read through the file layer, so that a folder at the path fails with its own error (EISDIR;
  // Windows refuses to open it) instead of reading as an empty file.
  std::error_code error;
  util::File file = util::File::open(path, {.read = true}, error);
  if (error) throw std::filesystem::filesystem_error("cannot read", path, error);
  std::string bytes;
  char buf[8192];
  for (;;) {
    const std::size_t got = file.read(buf, sizeof buf, error);
    if (error) throw std::filesystem::filesystem_error("cannot read", path, error);
    if (got == 0) break;
    bytes.append(buf, got);
  }
  // The platform's text encoding is UTF-8: other bytes fail the read rather than reach VERSION.
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len;
    if (!util::utf8::decode_at(bytes, pos, len)) {
      char what[160];
      std::snprintf(what, sizeof what, "%s is not UTF-8 text: byte 0x%02x at position %zu", path.string().c_str(),
                    static_cast<unsigned>(static_cast<unsigned char>(bytes[pos])), pos);
      throw core::env::DecodingError(what);
    }
    pos += len;
  }
  // Read as text: CR LF and lone CR become LF.
  return util::universal_newlines(bytes);
}

// `digits` (decimal, no sign) plus one, in decimal text of any length.
std::string increment(std::string digits) {
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) digits.insert(digits.begin(), '1');
  else ++digits[i - 1];
  return digits;
}

// `digits` (decimal, no sign, not zero) minus one.
std::string decrement(std::string digits) {
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '0') digits[--i] = '9';
  --digits[i - 1];
  return digits;
}

void check_count(std::size_t count) {
  if (count != 1) {
    throw core::env::InvalidValueError(std::string("expected exactly one top-level `version = \"...\"` line in ") +
                                       PROJECT_FILE + ", found " + std::to_string(count));
  }
}

}  // namespace

std::filesystem::path _default_path() { return PROJECT_FILE; }

std::vector<std::string> _matches(const std::string& text) {
  std::vector<std::string> values;
  for (auto& m : find_matches(text)) values.push_back(std::move(m.value));
  check_count(values.size());
  return values;
}

std::string read(const std::optional<std::filesystem::path>& path) {
  return _matches(read_text(path.value_or(_default_path())))[0];
}

void write(const std::string& new_version, const std::optional<std::filesystem::path>& path) {
  const auto target = path.value_or(_default_path());
  std::string text = read_text(target);
  const auto matches = find_matches(text);
  check_count(matches.size());
  const auto& m = matches[0];
  text.replace(m.begin, m.end - m.begin, "version = \"" + new_version + "\"");
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << core::record_file::platform_line_ends(text);
  if (!out) throw std::system_error(errno, std::generic_category(), target.string());
}

std::string bump_patch(const std::string& version) {
  const auto dot = version.rfind('.');
  const std::string head = dot == std::string::npos ? "" : version.substr(0, dot);
  const std::string last = dot == std::string::npos ? version : version.substr(dot + 1);
  // A decimal integer, blanks around it allowed, as the number conversion reads it.
  const auto number = util::parse_decimal_integer(last);
  if (!number) throw core::env::InvalidValueError("not a decimal integer: '" + last + "'");
  // Added in decimal text: the number has no width limit.
  const std::string magnitude = util::without_leading_zeros(number->digits);
  std::string next;
  if (!number->negative || magnitude == "0") {
    next = increment(magnitude);
  } else {
    const std::string smaller = util::without_leading_zeros(decrement(magnitude));
    next = smaller == "0" ? "0" : "-" + smaller;
  }
  return head + "." + next;
}

}  // namespace version
