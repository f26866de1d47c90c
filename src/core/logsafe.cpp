#include "core/logsafe.h"

#include <array>
#include <optional>
#include <string_view>

#include "util/utf8.h"

namespace core::logsafe {
namespace {

// The secret parameter names, in the order they are tried.
constexpr std::array<std::string_view, 9> _SECRETS = {
    "access_token", "id_token", "refresh_token", "resetPassCode", "oid", "code", "otp", "hotp", "password"};

struct CodePoint {
  char32_t value;
  std::size_t length;
};

CodePoint code_point_at(std::string_view text, std::size_t pos) {
  std::size_t len;
  const auto cp = util::utf8::decode_at(text, pos, len);
  return {cp ? *cp : 0xFFFD, len};
}

// Letters and digits of any script and the underscore. Outside ASCII the punctuation, symbol
// and separator blocks that log text meets are treated as non-word; everything else as a letter.
bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c <= 0xBF) return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA || c == 0xBC || c == 0xBD || c == 0xBE;
  if (c == 0xD7 || c == 0xF7) return false;
  if (util::utf8::is_space(c)) return false;
  if (c >= 0x2000 && c <= 0x206F) return false;
  if (c >= 0x2070 && c <= 0x209F) return !((c >= 0x207A && c <= 0x207E) || (c >= 0x208A && c <= 0x208E));
  if (c >= 0x20A0 && c <= 0x20FF) return false;
  if (c >= 0x2190 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return c == 0x3005 || c == 0x3006 || c == 0x3007 || (c >= 0x3021 && c <= 0x3029) || (c >= 0x3031 && c <= 0x3035) || (c >= 0x3038 && c <= 0x303C);
  if (c >= 0xFE30 && c <= 0xFE6F) return c == 0xFE33 || c == 0xFE34 || (c >= 0xFE4D && c <= 0xFE4F);
  if (c >= 0xFF00 && c <= 0xFF65) return (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || c == 0xFF3F || (c >= 0xFF41 && c <= 0xFF5A);
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;
  if (c == 0xFFFD || c == 0xFEFF) return false;
  return true;
}

// Case-insensitive match of one ASCII name letter, including the non-ASCII letters that fold to
// it (dotted and dotless i, long s, Kelvin sign).
bool letter_matches(char name_char, char32_t c) {
  const char lower = static_cast<char>(name_char | 0x20);
  if (name_char == '_' || (name_char >= '0' && name_char <= '9')) return c == static_cast<char32_t>(name_char);
  if (c < 0x80) return static_cast<char>(c | 0x20) == lower && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  switch (lower) {
    case 'i':
      return c == 0x130 || c == 0x131;
    case 's':
      return c == 0x17F;
    case 'k':
      return c == 0x212A;
    default:
      return false;
  }
}

// Length in bytes of `name` matched at `pos`, or nothing.
std::optional<std::size_t> match_name(std::string_view text, std::size_t pos, std::string_view name) {
  std::size_t p = pos;
  for (char nc : name) {
    if (p >= text.size()) return std::nullopt;
    const auto cp = code_point_at(text, p);
    if (!letter_matches(nc, cp.value)) return std::nullopt;
    p += cp.length;
  }
  return p - pos;
}

bool previous_is_word_char(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
  const auto cp = code_point_at(text, start);
  if (start + cp.length != pos) return false;  // stray continuation byte: not a word character
  return is_word_char(cp.value);
}

bool ends_url_value(char32_t c) { return c == '&' || c == '#' || c == '\'' || c == '"' || util::utf8::is_space(c); }

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto cp = code_point_at(text, pos);
    if (!util::utf8::is_space(cp.value)) break;
    pos += cp.length;
  }
  return pos;
}

// name=value: returns the replacement and the end of the match.
std::optional<std::pair<std::string, std::size_t>> match_url_form(std::string_view text, std::size_t pos) {
  if (previous_is_word_char(text, pos)) return std::nullopt;
  for (auto name : _SECRETS) {
    const auto len = match_name(text, pos, name);
    if (!len) continue;
    std::size_t p = pos + *len;
    if (p >= text.size() || text[p] != '=') continue;
    ++p;
    const std::size_t value_start = p;
    while (p < text.size()) {
      const auto cp = code_point_at(text, p);
      if (ends_url_value(cp.value)) break;
      p += cp.length;
    }
    if (p == value_start) continue;
    return std::make_pair(std::string(text.substr(pos, *len)) + "=***", p);
  }
  return std::nullopt;
}

// 'name' : 'value' in either quote kind: returns the replacement and the end of the match.
std::optional<std::pair<std::string, std::size_t>> match_map_form(std::string_view text, std::size_t pos) {
  if (text[pos] != '"' && text[pos] != '\'') return std::nullopt;
  for (auto name : _SECRETS) {
    const auto len = match_name(text, pos + 1, name);
    if (!len) continue;
    std::size_t p = pos + 1 + *len;
    if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) continue;
    p = skip_spaces(text, p + 1);
    if (p >= text.size() || text[p] != ':') continue;
    p = skip_spaces(text, p + 1);
    if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) continue;
    const char quote = text[p];
    const std::size_t value_start = p + 1;
    std::size_t close = value_start;
    while (close < text.size() && text[close] != quote && text[close] != '\n') ++close;
    if (close >= text.size() || text[close] != quote) continue;
    std::string replacement(text.substr(pos, value_start - pos));
    replacement += "***";
    replacement += quote;
    return std::make_pair(std::move(replacement), close + 1);
  }
  return std::nullopt;
}

template <class Matcher>
std::string replace_all(const std::string& text, Matcher matcher) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto m = matcher(text, pos)) {
      out += m->first;
      pos = m->second;
      continue;
    }
    const auto cp = code_point_at(text, pos);
    out.append(text, pos, cp.length);
    pos += cp.length;
  }
  return out;
}

}  // namespace

std::string redact(const std::string& msg) {
  const std::string step1 = replace_all(msg, match_url_form);
  return replace_all(step1, match_map_form);
}

}  // namespace core::logsafe
