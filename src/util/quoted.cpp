/*
 * Walks the text one code point at a time through utf8::decode_at and writes each as itself, as a
 * short escape or as a numeric one. The enclosing quote is chosen first, since it decides which
 * quote character needs a backslash.
 */
#include "util/quoted.h"

#include <cstdio>

#include "util/utf8.h"

namespace util {
namespace {

void append_escape(std::string& out, char32_t c) {
  char buf[16];
  if (c < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Text with both kinds falls back to single quotes: it's gives "it's", while a'b"c gives
  // 'a\'b"c'.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len;
    const auto cp = utf8::decode_at(text, pos, len);
    if (!cp) {
      // A malformed run can span up to three bytes and each gets its own \xHH: E2 82 cut short
      // gives \xe2\x82.
      for (std::size_t i = 0; i < len; ++i) append_escape(out, static_cast<unsigned char>(text[pos + i]));
      pos += len;
      continue;
    }
    const char32_t c = *cp;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (!utf8::is_printable(c)) {
      append_escape(out, c);
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  out += quote;
  return out;
}

}  // namespace util
