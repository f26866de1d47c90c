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
  // ASCII, most of any word, without the call: every position of a word is looked at.
  if (static_cast<unsigned char>(text[pos]) < 0x80) return {static_cast<unsigned char>(text[pos]), 1};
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

// Whether a name can begin with this byte: the first letter of a name in either case, or the
// first byte of a character beyond ASCII (a letter that folds to one). Most bytes of a word are
// passed over by this alone.
bool may_start_name(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  for (auto name : _secret_names) {
    if ((c | 0x20) == name[0]) return true;
  }
  return false;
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

// How far a value reaches: by scanning the text from the value's start (the scan of `redact`,
// which resumes after each match) or from tables of one pass over the text (the masking of a
// word, which tries every position).
struct ScanValues {
  std::string_view text;
  // One past a name=value value starting at `start`: its first "&", "#", white space or quote.
  std::size_t url_value_end(std::size_t start) const {
    std::size_t p = start;
    while (p < text.size()) {
      const auto cp = code_point_at(text, p);
      if (ends_url_value(cp.value)) break;
      p += cp.length;
    }
    return p;
  }
  // The closing `quote` of a quoted value starting at `start`, or a line feed or the end before it.
  std::size_t closing_quote(std::size_t start, char quote) const {
    std::size_t close = start;
    while (close < text.size() && text[close] != quote && text[close] != '\n') ++close;
    return close;
  }
};

// name=value at `pos`: the name after a non-word character, "=", one or more characters up to
// "&", "#", white space or a quote (as `values` finds the end).
template <class Values>
std::optional<ValueSpan> find_url_value(std::string_view text, std::size_t pos, const Values& values) {
  if (!may_start_name(text[pos]) || !at_word_start(text, pos)) return std::nullopt;
  for (auto name : _secret_names) {
    const auto len = match_name(text, pos, name);
    if (!len) continue;
    std::size_t p = pos + *len;
    if (p >= text.size() || text[p] != '=') continue;
    ++p;
    const std::size_t value_start = p;
    p = values.url_value_end(value_start);
    if (p == value_start) continue;
    return ValueSpan{pos + *len, value_start, p};
  }
  return std::nullopt;
}

// 'name' : 'value' at `pos`, in either quote kind, the value closed by its own quote kind on
// the same line.
template <class Values>
std::optional<ValueSpan> find_map_value(std::string_view text, std::size_t pos, const Values& values) {
  if ((text[pos] != '"' && text[pos] != '\'') || pos + 1 >= text.size() || !may_start_name(text[pos + 1]))
    return std::nullopt;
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
    const std::size_t close = values.closing_quote(value_start, quote);
    if (close >= text.size() || text[close] != quote) continue;
    return ValueSpan{value_start, value_start, close};
  }
  return std::nullopt;
}

// name=value: returns the replacement and the end of the match.
std::optional<std::pair<std::string, std::size_t>> match_url_form(std::string_view text, std::size_t pos) {
  const auto found = find_url_value(text, pos, ScanValues{text});
  if (!found) return std::nullopt;
  return std::make_pair(std::string(text.substr(pos, found->name_end - pos)) + "=***", found->value_end);
}

// 'name' : 'value': returns the replacement and the end of the match.
std::optional<std::pair<std::string, std::size_t>> match_map_form(std::string_view text, std::size_t pos) {
  const auto found = find_map_value(text, pos, ScanValues{text});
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

// For every index of `text`, the first index at or after it of an "&" that starts a further
// parameter (a name of one or more characters other than "&", "#" and "=", then "="), or the
// text's length. Decoding may have put any character inside a value, "&" and "#" too: only the
// start of the next parameter tells where the value ends.
std::vector<std::size_t> next_parameter_starts(std::string_view text) {
  std::vector<std::size_t> next(text.size() + 1, text.size());
  std::size_t special = text.size();  // the first "&", "#" or "=" after the index in hand
  for (std::size_t i = text.size(); i-- > 0;) {
    next[i] = next[i + 1];
    const char c = text[i];
    if (c == '&' && special < text.size() && text[special] == '=' && special > i + 1) next[i] = i;
    if (c == '&' || c == '#' || c == '=') special = i;
  }
  return next;
}

// The ends of name=value values in one form of a word, from one pass over it, so that trying
// every position costs no rescan of the rest of the word. Quoted values are scanned: each such
// scan stops at the next quote of its kind, so together they read the form about once.
struct TableValues {
  std::string_view text;
  std::vector<std::size_t> url_ends;  // at each code point's start
  std::size_t url_value_end(std::size_t start) const { return url_ends[start]; }
  std::size_t closing_quote(std::size_t start, char quote) const {
    return ScanValues{text}.closing_quote(start, quote);
  }
};

// In a word as written or decoded by rounds: a value runs up to "&", "#", white space or a quote.
TableValues written_url_values(std::string_view text) {
  std::vector<std::size_t> starts;
  std::vector<bool> ends;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = code_point_at(text, pos);
    starts.push_back(pos);
    ends.push_back(ends_url_value(cp.value));
    pos += cp.length;
  }
  std::vector<std::size_t> url_ends(text.size() + 1, text.size());
  for (std::size_t k = starts.size(), next = text.size(); k-- > 0;) {
    if (ends[k]) next = starts[k];
    url_ends[starts[k]] = next;
  }
  return {text, std::move(url_ends)};
}

// In a URL that was decoded before it is logged: a value runs up to the next parameter.
TableValues decoded_url_values(std::string_view text) { return {text, next_parameter_starts(text)}; }

// For every index of the word as written, the first index at or after it where a value stops
// there (stops_written_value), or the word's length.
std::vector<std::size_t> written_word_stops(std::string_view word) {
  std::vector<std::size_t> next(word.size() + 1, word.size());
  for (std::size_t i = word.size(); i-- > 0;) next[i] = stops_written_value(word[i]) ? i : next[i + 1];
  return next;
}

// Where values end in each form of a word, and in the word as written.
struct WordRules {
  TableValues (*values)(std::string_view form);
  std::vector<std::size_t> (*written_stops)(std::string_view word);
};

constexpr WordRules kWordRules{written_url_values, written_word_stops};
constexpr WordRules kDecodedUrlRules{decoded_url_values, next_parameter_starts};

// One pass over the word and one over each form its rounds of decoding show: whatever a form
// shows of a secret's value is masked where the word as written holds it.
std::string mask_word(const std::string& word, const WordRules& rules) {
  // reach[i]: the end of the furthest masked run that begins at i.
  std::vector<std::size_t> reach(word.size() + 1, 0);
  const auto mark = [&](std::size_t begin, std::size_t end) {
    if (begin < word.size()) reach[begin] = std::max(reach[begin], std::min(end, word.size()));
  };
  const std::vector<std::size_t> stops = rules.written_stops(word);
  DecodedView view{word, {}};
  view.origin.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) view.origin.emplace_back(i, i + 1);
  for (int round = 0;; ++round) {
    const std::string& t = view.text;
    const TableValues values = rules.values(t);
    for (std::size_t pos = 0; pos < t.size();) {
      if (const auto url = find_url_value(t, pos, values)) {
        // The value runs on in the written word past any terminator that only decoding made.
        const std::size_t begin = view.origin[url->value_begin].first;
        mark(begin, std::max(stops[begin], view.origin[url->value_end - 1].second));
      }
      if (const auto map = find_map_value(t, pos, values); map && map->value_end > map->value_begin) {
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
  for (std::size_t i = 0, masked_to = 0; i < word.size();) {
    masked_to = std::max(masked_to, reach[i]);
    if (i >= masked_to) {
      out.push_back(word[i++]);
      continue;
    }
    out += "***";
    // Runs that begin inside this one or right where it ends make one masked stretch.
    while (i < word.size() && (i < masked_to || reach[i] > i)) masked_to = std::max(masked_to, reach[i++]);
  }
  return out;
}

}  // namespace

std::string redact_word(const std::string& word) { return mask_word(word, kWordRules); }

std::string redact_decoded_url(const std::string& url) { return mask_word(url, kDecodedUrlRules); }

std::string redact(const std::string& msg) {
  const std::string step1 = replace_all(msg, match_url_form);
  return replace_all(step1, match_map_form);
}

}  // namespace core::logsafe
