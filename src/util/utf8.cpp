/*
 * Decodes, checks, classifies and repairs UTF-8 text. The functions that walk text rest on
 * decode_at and advance by the length it reports, which is at least 1 even on failure, so they
 * cannot stall. Word and printable tests draw on the category table, while white space is a fixed
 * list. Percent-decoding gathers escaped bytes and sends them through the same repair as other
 * text.
 */
#include "util/utf8.h"

#include "util/percent.h"
#include "util/unicode_categories.h"

namespace util::utf8 {

// `pos` must be below text.size(), since the lead byte is read without a check. That byte sets how
// many continuation bytes follow and the range allowed for the first of them.
std::optional<char32_t> decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  // Well-formed sequences as Unicode defines them; on failure `length` covers the maximal
  // ill-formed prefix, so that it is replaced by a single U+FFFD as UTF-8 decoders do.
  length = 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return b0;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return std::nullopt;
    const unsigned char b = byte(pos + i);
    if (b < lo || b > hi) return std::nullopt;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    // Counts accepted bytes only: E2 82 followed by 'A' fails with length 2, so the caller resumes
    // at 'A'.
    length = i + 1;
  }
  return cp;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len;
    if (!decode_at(text, pos, len)) return false;
    pos += len;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 4, 6 and 6 bits and gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return unicode::category_group(c) == unicode::CategoryGroup::letter_or_number;
}

bool is_printable(char32_t c) {
  return c == ' ' || unicode::category_group(c) != unicode::CategoryGroup::other_or_separator;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string strip(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t len;
    const auto cp = decode_at(text, begin, len);
    if (!cp || !is_space(*cp)) break;
    begin += len;
  }
  // Walk backwards to the start of each trailing code point.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    const auto cp = decode_at(text, start, len);
    // A malformed tail, or a code point that stops short of `end`, is kept and ends the trimming.
    if (!cp || start + len != end || !is_space(*cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len;
    if (const auto cp = decode_at(text, pos, len)) {
      out.append(text.substr(pos, len));
    } else {
      // One replacement per failed decode, not per byte: a truncated E2 82 becomes a single
      // U+FFFD.
      append(out, 0xFFFD);
    }
    pos += len;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  // Decoded bytes of consecutive %XX runs are gathered and checked as UTF-8 together, as a URL
  // decoder does; literal text between them stays as it is.
  std::string out;
  std::string pending;
  const auto flush = [&] {
    if (!pending.empty()) {
      out += replace_invalid(pending);
      pending.clear();
    }
  };
  percent::decode_pieces(text, [&](const percent::Piece& piece) {
    if (piece.escaped) {
      pending.push_back(piece.byte);
      return;
    }
    // A literal byte ends the run, and flushing first keeps the text order: "%C3x" gives U+FFFD
    // and then "x", while "%C3%A9" is checked as one pair.
    flush();
    out.push_back(piece.byte);
  });
  // Escapes at the very end have no literal after them to trigger the flush.
  flush();
  return out;
}

}  // namespace util::utf8
