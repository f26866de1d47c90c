#include "util/json_text.h"

#include "util/number_format.h"

namespace util {
namespace {

using json = nlohmann::ordered_json;

std::string string_text(const std::string& s) {
  // nlohmann's serializer escapes exactly the characters the record files need escaped; with
  // ensure_ascii it writes non-ASCII as lower-case \uXXXX (surrogate pairs above U+FFFF).
  return json(s).dump(-1, ' ', true, json::error_handler_t::replace);
}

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

void write_compact(const json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += string_text(key);
      out += ": ";
      write_compact(item, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      write_compact(item, out);
    }
    out += ']';
  } else {
    out += scalar_text(v);
  }
}

void write_indented(const json& v, std::string& out, int indent, int level) {
  const std::string pad(static_cast<std::size_t>(indent * (level + 1)), ' ');
  const std::string close_pad(static_cast<std::size_t>(indent * level), ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ",\n";
      first = false;
      out += pad + string_text(key) + ": ";
      write_indented(item, out, indent, level + 1);
    }
    out += "\n" + close_pad + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      write_indented(item, out, indent, level + 1);
    }
    out += "\n" + close_pad + "]";
  } else {
    out += scalar_text(v);
  }
}

}  // namespace

std::string json_compact(const nlohmann::ordered_json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string json_indented(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  write_indented(value, out, indent, 0);
  return out;
}

}  // namespace util
