#include "util/quoted.h"

#include <cstdio>

#include "util/utf8.h"

namespace util {
namespace {

// Characters shown as escapes: controls, format characters, separators other than the blank,
// surrogates, private use and non-characters (the ranges that matter in log and error text).
bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD) return false;
  if (c >= 0x0600 && c <= 0x0605) return false;
  if (c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x180E) return false;
  if (c == 0x1680) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000) return false;
  if (c >= 0xD800 && c <= 0xF8FF) return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c == 0x110BD || c == 0x110CD) return false;
  if (c >= 0x1BCA0 && c <= 0x1BCA3) return false;
  if (c >= 0x1D173 && c <= 0x1D17A) return false;
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;
  if (c >= 0xF0000) return false;
  return true;
}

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
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len;
    const auto cp = utf8::decode_at(text, pos, len);
    if (!cp) {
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
    } else if (!is_printable(c)) {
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
