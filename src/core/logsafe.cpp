#include "core/logsafe.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "util/hex_digit.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace core::logsafe {
namespace {

// The secret parameter names, in the order they are tried.
constexpr std::array<std::string_view, 9> _secret_names = {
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
  return util::utf8::is_word_char(cp.value);
}

bool is_hex(char c) { return util::hex_digit(c) >= 0; }

// True when the text before `pos` ends with a backslash escape of a quoted or JSON form ("\t",
// "\n", "\x09", "\u000a", ...): the escaped character is white space or a control, so a name
// after it starts a new word although a letter or digit stands before it.
bool follows_escape(std::string_view text, std::size_t pos) {
  // The backslash at `slash` starts an escape unless a backslash before it escapes it: the run
  // of backslashes that ends there has odd length.
  const auto escape_at = [&](std::size_t slash) {
    std::size_t run = 1;
    while (run <= slash && text[slash - run] == '\\') ++run;
    return run % 2 == 1;
  };
  if (pos >= 2 && std::string_view("tnrbfva").find(text[pos - 1]) != std::string_view::npos && text[pos - 2] == '\\')
    return escape_at(pos - 2);
  for (const auto& [letter, digits] : {std::pair{'x', 2u}, std::pair{'u', 4u}, std::pair{'U', 8u}}) {
    if (pos < digits + 2) continue;
    const std::size_t slash = pos - digits - 2;
    if (text[slash] != '\\' || text[slash + 1] != letter) continue;
    bool hex = true;
    for (std::size_t i = slash + 2; i < pos; ++i) hex = hex && is_hex(text[i]);
    if (hex && escape_at(slash)) return true;
  }
  return false;
}

bool at_word_start(std::string_view text, std::size_t pos) {
  return !previous_is_word_char(text, pos) || follows_escape(text, pos);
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

// Where a secret's value lies in a match found at a position.
struct ValueSpan {
  std::size_t name_end;     // one past the name (name=value form) or past the value's opening quote
  std::size_t value_begin;
  std::size_t value_end;    // one past the value; the closing quote of the quoted-key form follows
};

// name=value at `pos`: the name after a non-word character, "=", one or more characters up to
// "&", "#", white space or a quote.
std::optional<ValueSpan> find_url_value(std::string_view text, std::size_t pos) {
  if (!at_word_start(text, pos)) return std::nullopt;
  for (auto name : _secret_names) {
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
    return ValueSpan{pos + *len, value_start, p};
  }
  return std::nullopt;
}

// 'name' : 'value' at `pos`, in either quote kind, the value closed by its own quote kind on
// the same line.
std::optional<ValueSpan> find_map_value(std::string_view text, std::size_t pos) {
  if (text[pos] != '"' && text[pos] != '\'') return std::nullopt;
  for (auto name : _secret_names) {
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
    return ValueSpan{value_start, value_start, close};
  }
  return std::nullopt;
}

// name=value: returns the replacement and the end of the match.
std::optional<std::pair<std::string, std::size_t>> match_url_form(std::string_view text, std::size_t pos) {
  const auto found = find_url_value(text, pos);
  if (!found) return std::nullopt;
  return std::make_pair(std::string(text.substr(pos, found->name_end - pos)) + "=***", found->value_end);
}

// 'name' : 'value': returns the replacement and the end of the match.
std::optional<std::pair<std::string, std::size_t>> match_map_form(std::string_view text, std::size_t pos) {
  const auto found = find_map_value(text, pos);
  if (!found) return std::nullopt;
  std::string replacement(text.substr(pos, found->value_begin - pos));
  replacement += "***";
  replacement += text[found->value_end];
  return std::make_pair(std::move(replacement), found->value_end + 1);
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


// A word as one round of percent-decoding shows it, with the bytes of the word as written that
// each of its bytes came from.
struct DecodedView {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> origin;  // [begin, end) in the written word
};

std::optional<DecodedView> decode_once(const DecodedView& view) {
  DecodedView out;
  bool changed = false;
  util::percent::decode_pieces(view.text, [&](const util::percent::Piece& piece) {
    out.text.push_back(piece.byte);
    out.origin.emplace_back(view.origin[piece.begin].first, view.origin[piece.end - 1].second);
    changed = changed || piece.escaped;
  });
  if (!changed) return std::nullopt;
  return out;
}

// Where a value stops in the word as written, whatever a decoding made of it: "&", "#", a quote
// or a blank (the only white space that a quoted form of the word does not escape).
bool stops_written_value(char c) { return c == '&' || c == '#' || c == '\'' || c == '"' || c == ' '; }

// A word encoded more deeply than this is not shown at all.
constexpr int kMaxDecodings = 32;

// A value in a URL that was decoded before it is logged: only "&" and "#" end it there, since the
// decoding may have put blanks and quotes inside it.
bool stops_decoded_url_value(char c) { return c == '&' || c == '#'; }

std::string mask_word(const std::string& word, bool (*stops_value)(char)) {
  std::vector<bool> masked(word.size(), false);
  const auto mark = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < word.size(); ++i) masked[i] = true;
  };
  DecodedView view{word, {}};
  view.origin.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) view.origin.emplace_back(i, i + 1);
  for (int round = 0;; ++round) {
    const std::string& t = view.text;
    for (std::size_t pos = 0; pos < t.size();) {
      if (const auto url = find_url_value(t, pos)) {
        // The value runs on in the written word past any terminator that only decoding made.
        const std::size_t begin = view.origin[url->value_begin].first;
        std::size_t stop = begin;
        while (stop < word.size() && !stops_value(word[stop])) ++stop;
        mark(begin, std::max(stop, view.origin[url->value_end - 1].second));
      }
      if (const auto map = find_map_value(t, pos); map && map->value_end > map->value_begin) {
        mark(view.origin[map->value_begin].first, view.origin[map->value_end - 1].second);
      }
      pos += code_point_at(t, pos).length;
    }
    auto next = decode_once(view);
    if (!next) break;
    if (round == kMaxDecodings) return "***";
    view = std::move(*next);
  }
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    if (!masked[i]) {
      out.push_back(word[i++]);
      continue;
    }
    out += "***";
    while (i < word.size() && masked[i]) ++i;
  }
  return out;
}

}  // namespace

std::string redact_word(const std::string& word) { return mask_word(word, stops_written_value); }

std::string redact_decoded_url(const std::string& url) { return mask_word(url, stops_decoded_url_value); }

std::string redact(const std::string& msg) {
  const std::string step1 = replace_all(msg, match_url_form);
  return replace_all(step1, match_map_form);
}

}  // namespace core::logsafe
