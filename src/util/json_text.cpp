#include "util/json_text.h"

#include <optional>
#include <vector>

#include "util/hex_digit.h"
#include "util/number_format.h"
#include "util/utf8.h"

namespace util {
namespace {

using json = nlohmann::ordered_json;

constexpr unsigned kCarriedByteUnits = 0xDC00;  // \udc80..\udcff carry the bytes 0x80..0xff

std::string hex4(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
  return out;
}

// A string literal: each run of valid UTF-8 as nlohmann's serializer writes it (it escapes
// exactly the characters JSON needs escaped; with ensure_ascii it writes non-ASCII as lower-case
// \uXXXX, surrogate pairs above U+FFFF), each stray byte as \udcXX.
std::string string_literal(const std::string& s, bool ensure_ascii) {
  std::string out = "\"";
  std::size_t run = 0;  // start of the current run of valid UTF-8
  const auto flush = [&](std::size_t end) {
    if (end == run) return;
    const std::string literal = json(s.substr(run, end - run)).dump(-1, ' ', ensure_ascii);
    out.append(literal, 1, literal.size() - 2);
  };
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t length = 1;
    if (utf8::decode_at(s, pos, length)) {
      pos += length;
      continue;
    }
    flush(pos);
    out += hex4(kCarriedByteUnits | static_cast<unsigned char>(s[pos]));
    run = ++pos;  // one byte at a time, so that every byte comes back as itself
  }
  flush(pos);
  out += '"';
  return out;
}

std::string string_text(const std::string& s) { return string_literal(s, true); }

std::string scalar_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return string_text(v.get_ref<const std::string&>());
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
      return format_shortest(d);
    }
    default:
      return v.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

std::string plain_key(const std::string& key) { return string_literal(key, false); }

std::string plain_scalar(const json& v) {
  return v.is_string() ? string_literal(v.get_ref<const std::string&>(), false) : v.dump();
}

// How a text form lays out arrays and objects and writes keys and the other values.
struct Layout {
  const char* item_separator;  // between two items ("," or ", ")
  const char* key_separator;   // between a key and its value
  bool item_per_line;          // each item on a line of its own, indented `indent` per level
  int indent;
  std::string (*key)(const std::string&);
  std::string (*scalar)(const json&);
};

void write(const json& v, std::string& out, const Layout& layout, int level) {
  if (!v.is_object() && !v.is_array()) {
    out += layout.scalar(v);
    return;
  }
  const bool object = v.is_object();
  out += object ? '{' : '[';
  if (!v.empty()) {
    const auto line_start = [&](int depth) {
      if (!layout.item_per_line) return;
      out += '\n';
      out.append(static_cast<std::size_t>(layout.indent * depth), ' ');
    };
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += layout.item_separator;
      line_start(level + 1);
      if (object) {
        out += layout.key(it.key());
        out += layout.key_separator;
      }
      write(*it, out, layout, level + 1);
    }
    line_start(level);
  }
  out += object ? '}' : ']';
}

// Where a text holds a lone surrogate escape: a low half not after a high one, or a high half
// not before a low one. Those of \udc80..\udcff are carried bytes.
struct LoneUnit {
  std::size_t at;  // offset of the backslash; the escape is six characters long
  unsigned unit;
};

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_carried(unsigned unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// The \uXXXX code unit at `pos` (the backslash), or -1 when there is none.
long code_unit_at(const std::string& text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int d = util::hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

std::vector<LoneUnit> lone_surrogates(const std::string& text) {
  std::vector<LoneUnit> found;
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const long unit = code_unit_at(text, pos);
    if (unit < 0) {
      ++pos;  // a two-character escape such as \n or \"
      continue;
    }
    if (is_high(unit) && is_low(code_unit_at(text, pos + 6))) {
      pos += 11;  // a pair is one character
      continue;
    }
    if (is_high(unit) || is_low(unit)) found.push_back({pos, static_cast<unsigned>(unit)});
    pos += 5;
  }
  return found;
}

struct CarriedByte {
  std::size_t at;
  unsigned char byte;
};

std::vector<CarriedByte> carried_bytes(const std::string& text) {
  std::vector<CarriedByte> found;
  for (const auto& lone : lone_surrogates(text)) {
    if (is_carried(lone.unit)) found.push_back({lone.at, static_cast<unsigned char>(lone.unit & 0xFF)});
  }
  return found;
}

// A private-use character that `text` holds neither as it is nor as an escape; one pass.
std::optional<char32_t> unused_private_character(const std::string& text) {
  constexpr char32_t first = 0xE000, last = 0xF8FF;
  std::vector<bool> used(last - first + 1);
  const auto mark = [&](long c) {
    if (c >= static_cast<long>(first) && c <= static_cast<long>(last)) used[static_cast<std::size_t>(c - first)] = true;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    mark(code_unit_at(text, pos));
    std::size_t length = 1;
    if (const auto cp = utf8::decode_at(text, pos, length)) mark(static_cast<long>(*cp));
    pos += length;
  }
  for (char32_t candidate = last; candidate >= first; --candidate) {
    if (!used[candidate - first]) return candidate;
  }
  return std::nullopt;
}

// Turns the stand-in code points base+0x80..base+0xff back into the bytes they stand for.
std::string bytes_from_stand_ins(const std::string& text, char32_t base, std::size_t& count) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    const auto cp = utf8::decode_at(text, pos, length);
    if (cp && *cp >= base + 0x80 && *cp <= base + 0xFF) {
      out += static_cast<char>(*cp - base);
      ++count;
    } else {
      out.append(text, pos, length);
    }
    pos += length;
  }
  return out;
}

json restore_bytes(const json& value, char32_t base, std::size_t& count) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) out[bytes_from_stand_ins(key, base, count)] = restore_bytes(item, base, count);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(restore_bytes(item, base, count));
    return out;
  }
  if (value.is_string()) return bytes_from_stand_ins(value.get_ref<const std::string&>(), base, count);
  return value;
}

}  // namespace

std::string json_dump_carrying_bytes(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const json::type_error&) {
    // Some text is not UTF-8: written again with its stray bytes carried.
    std::string out;
    write(value, out, Layout{",", ":", false, 0, plain_key, plain_scalar}, 0);
    return out;
  }
}

nlohmann::ordered_json json_parse_carrying_bytes(const std::string& text) {
  const json discarded(json::value_t::discarded);
  try {
    json plain = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!plain.is_discarded()) return plain;
    const auto carried = carried_bytes(text);
    if (carried.empty()) return discarded;
    // The parser refuses lone surrogates: each carried byte is parsed as a code point of a
    // private-use block instead and turned back into its byte afterwards. A block that the
    // text's own characters use is passed over, as the count of stand-ins found then differs.
    for (char32_t base = 0xE000; base <= 0xF800; base += 0x100) {
      std::string substituted;
      std::size_t from = 0;
      for (const auto& c : carried) {
        substituted.append(text, from, c.at - from);
        substituted += hex4(static_cast<unsigned>(base) + c.byte);
        from = c.at + 6;
      }
      substituted.append(text, from, std::string::npos);
      const json parsed = json::parse(substituted, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) return discarded;
      std::size_t count = 0;
      json restored = restore_bytes(parsed, base, count);
      if (count == carried.size()) return restored;
    }
    return discarded;
  } catch (...) {
    return discarded;
  }
}

std::optional<LoneSurrogateParse> json_parse_standing_in_for_lone_surrogates(const std::string& text) {
  try {
    std::vector<LoneUnit> lone;
    for (const auto& found : lone_surrogates(text)) {
      if (!is_carried(found.unit)) lone.push_back(found);
    }
    if (lone.empty()) return std::nullopt;
    const auto stand_in = unused_private_character(text);
    if (!stand_in) return std::nullopt;
    LoneSurrogateParse parse;
    parse.stand_in = *stand_in;
    std::string substituted;
    std::size_t from = 0;
    for (const auto& found : lone) {
      substituted.append(text, from, found.at - from);
      substituted += hex4(*stand_in);
      parse.escapes.push_back(text.substr(found.at, 6));
      from = found.at + 6;
    }
    substituted.append(text, from, std::string::npos);
    parse.value = json_parse_carrying_bytes(substituted);
    if (parse.value.is_discarded()) return std::nullopt;
    return parse;
  } catch (...) {
    return std::nullopt;
  }
}

std::string json_compact(const nlohmann::ordered_json& value) {
  std::string out;
  write(value, out, Layout{", ", ": ", false, 0, string_text, scalar_text}, 0);
  return out;
}

std::string json_indented(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  write(value, out, Layout{",", ": ", true, indent, string_text, scalar_text}, 0);
  return out;
}

}  // namespace util
