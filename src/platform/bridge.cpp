#include "platform/bridge.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include "util/type_name.h"
#include "util/utf8.h"

namespace platform::bridge {
namespace {

using json = nlohmann::ordered_json;

// ---- Names that are not UTF-8 ----
// A file name is bytes; one written by another system may not be valid UTF-8 (caf\xe9.mp4). Each
// byte that is not part of a valid sequence crosses to the page as the lone surrogate \udcXX,
// which a JavaScript string holds and JSON.stringify writes back as the same escape, and comes
// back as that byte, so the page's path names the same file. Valid text is unchanged.

constexpr char32_t kLowSurrogateBytes = 0xDC00;  // \udc80..\udcff carry the bytes 0x80..0xff

std::string hex4(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
  return out;
}

// A JSON string literal of `text` in nlohmann's form, invalid bytes written as \udcXX.
void write_string_carrying_bytes(const std::string& text, std::string& out) {
  out += '"';
  std::size_t run = 0;  // start of the current run of valid UTF-8
  const auto flush = [&](std::size_t end) {
    if (end == run) return;
    const std::string literal = json(text.substr(run, end - run)).dump();
    out.append(literal, 1, literal.size() - 2);
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    if (util::utf8::decode_at(text, pos, length)) {
      pos += length;
      continue;
    }
    flush(pos);
    out += hex4(kLowSurrogateBytes | static_cast<unsigned char>(text[pos]));
    run = ++pos;  // one byte at a time, so that every byte comes back as itself
  }
  flush(pos);
  out += '"';
}

void write_carrying_bytes(const json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ',';
      first = false;
      write_string_carrying_bytes(key, out);
      out += ':';
      write_carrying_bytes(item, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      write_carrying_bytes(item, out);
    }
    out += ']';
  } else if (value.is_string()) {
    write_string_carrying_bytes(value.get_ref<const std::string&>(), out);
  } else {
    out += value.dump();
  }
}

// JSON text that is also a valid script literal.
std::string script_literal(const json& value) {
  try {
    return value.dump();
  } catch (const json::type_error&) {
    // Some text is not UTF-8: written again with its stray bytes carried.
    std::string out;
    write_carrying_bytes(value, out);
    return out;
  }
}

// Where the page's text holds a lone \udc80..\udcff escape (a carried byte), and which byte.
struct CarriedByte {
  std::size_t at;  // offset of the backslash; the escape is six characters long
  unsigned char byte;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX code unit at `pos` (the backslash), or -1 when there is none.
long code_unit_at(const std::string& text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

std::vector<CarriedByte> carried_bytes(const std::string& text) {
  std::vector<CarriedByte> found;
  bool in_string = false;
  bool after_high = false;  // the previous code unit of this string was a high surrogate escape
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      after_high = false;
      continue;
    }
    if (c != '\\') {
      after_high = false;
      continue;
    }
    const long unit = code_unit_at(text, pos);
    if (unit < 0) {
      ++pos;  // a two-character escape such as \n or \"
      after_high = false;
      continue;
    }
    if (unit >= 0xDC80 && unit <= 0xDCFF && !after_high) {
      found.push_back({pos, static_cast<unsigned char>(unit & 0xFF)});
    }
    after_high = unit >= 0xD800 && unit <= 0xDBFF;
    pos += 5;
  }
  return found;
}

// Turns the stand-in code points base+0x80..base+0xff back into the bytes they stand for.
std::string bytes_from_stand_ins(const std::string& text, char32_t base, std::size_t& count) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    const auto cp = util::utf8::decode_at(text, pos, length);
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

json error_record(const std::string& name, const std::string& message, const std::string& method) {
  json error;
  error["message"] = message;
  error["name"] = name;
  error["stack"] = name + ": " + message + "\n    at Api." + method + " (bridge call)";
  return error;
}

Outcome rejected(json error) { return Outcome{false, std::move(error)}; }

std::string arity_text(const Method& method) {
  std::size_t required = 0;
  for (const auto& p : method.params) required += p.default_value ? 0 : 1;
  const std::size_t total = method.params.size();
  if (required == total) return std::to_string(total);
  return "from " + std::to_string(required) + " to " + std::to_string(total);
}

}  // namespace

std::optional<std::vector<nlohmann::ordered_json>> bind_arguments(const Method& method,
                                                                  const nlohmann::ordered_json& args) {
  if (!args.is_array()) return std::nullopt;
  const std::size_t given = args.size();
  const std::size_t total = method.params.size();
  std::size_t required = 0;
  for (const auto& param : method.params) {
    if (!param.default_value) ++required;
  }
  if (given < required || given > total) return std::nullopt;
  std::vector<nlohmann::ordered_json> bound(args.begin(), args.end());
  for (std::size_t i = given; i < total; ++i) bound.push_back(*method.params[i].default_value);
  return bound;
}

json describe_current_exception(const std::string& method) noexcept {
  try {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string name = type ? util::qualified_type_name(type->name()) : "unknown";
    try {
      throw;
    } catch (const std::exception& e) {
      return error_record(name, e.what(), method);
    } catch (...) {
      return error_record(name, "unknown fault", method);
    }
  } catch (...) {
    return json{{"message", "unknown fault"}, {"name", "unknown"}, {"stack", ""}};
  }
}

Outcome call(const Bridge& bridge, const std::string& method, const nlohmann::ordered_json& args) noexcept {
  try {
    const Method* found = nullptr;
    for (const auto& m : bridge.methods()) {
      if (m.name == method) {
        found = &m;
        break;
      }
    }
    if (!found) return rejected(error_record("TypeError", "no bridge method named " + method, method));
    const auto bound = bind_arguments(*found, args);
    if (!bound) {
      const std::size_t given = args.is_array() ? args.size() : 0;
      return rejected(error_record("TypeError",
                                   method + "() takes " + arity_text(*found) + " positional argument(s) but " +
                                       std::to_string(given) + " were given",
                                   method));
    }
    return Outcome{true, found->invoke(*bound)};
  } catch (...) {
    return rejected(describe_current_exception(method));
  }
}

bool start_detached(std::function<void()> body, std::string* why) noexcept {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
  } catch (...) {
    if (why) *why = "unknown fault";
  }
  return false;
}

void call_on_own_thread(const Bridge& bridge, std::string method, nlohmann::ordered_json args,
                        std::function<void(const Outcome&)> done) noexcept {
  const auto deliver = [](const std::function<void(const Outcome&)>& done, const Outcome& outcome) {
    try {
      if (done) done(outcome);
    } catch (...) {
      // The reply could not be delivered (the window is gone); the page has nothing to wait for.
    }
  };
  try {
    auto shared_done = std::make_shared<std::function<void(const Outcome&)>>(std::move(done));
    std::string why;
    const bool started = start_detached(
        [&bridge, method, args = std::move(args), shared_done, deliver] {
          deliver(*shared_done, call(bridge, method, args));
        },
        &why);
    if (started) return;
    deliver(*shared_done,
            rejected(error_record("std::system_error", "no thread could be started for the call: " + why, method)));
  } catch (...) {
    // Out of memory before the call could even be described: nothing is left to tell the page.
  }
}

std::optional<nlohmann::ordered_json> parse_page_json(const std::string& text) noexcept {
  try {
    json plain = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!plain.is_discarded()) return plain;
    const auto carried = carried_bytes(text);
    if (carried.empty()) return std::nullopt;
    // The parser refuses lone surrogates: each carried byte is parsed as a code point of a
    // private-use block instead and turned back into its byte afterwards. A block that the
    // page's own text uses is passed over, as the count of stand-ins found then differs.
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
      if (parsed.is_discarded()) return std::nullopt;
      std::size_t count = 0;
      json restored = restore_bytes(parsed, base, count);
      if (count == carried.size()) return restored;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<PageCall> parse_page_call(const std::string& text) noexcept {
  try {
    const auto parsed = parse_page_json(text);
    if (!parsed) return std::nullopt;
    const json& message = *parsed;
    if (!message.is_object()) return std::nullopt;
    const auto id = message.find("id");
    const auto method = message.find("method");
    const auto args = message.find("args");
    if (id == message.end() || !id->is_string() || method == message.end() || !method->is_string()) {
      return std::nullopt;
    }
    PageCall call{id->get<std::string>(), method->get<std::string>(), json::array()};
    if (args != message.end()) call.args = *args;
    return call;
  } catch (...) {
    return std::nullopt;
  }
}

std::string page_script(const Bridge& bridge, const std::string& post) {
  json names = json::array();
  for (const auto& m : bridge.methods()) {
    if (!m.name.empty() && m.name[0] != '_') names.push_back(m.name);
  }
  // The token keeps the replies of calls made before a reload from settling the new page's calls.
  return R"JS((function () {
  if (window.zentu && window.zentu.api) return;
  var post = function (text) { )JS" +
         post + R"JS((text); };
  var token = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var next = 0;
  var pending = new Map();
  var api = {};
  )JS" + script_literal(names) +
         R"JS(.forEach(function (name) {
    api[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        // JSON would carry NaN and the infinities as null, which a method may take for "none"
        // (list_deletable_footage would list every clip): such an argument is refused instead.
        for (var i = 0; i < args.length; i++) {
          if (typeof args[i] === "number" && !isFinite(args[i])) {
            reject(new TypeError(name + "() argument " + (i + 1) + " is " + args[i] + ", not a finite number"));
            return;
          }
        }
        var id = token + ":" + (++next);
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({ id: id, method: name, args: args }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    };
  });
  var settle = function (id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) { p.resolve(value); return; }
    var error = new Error(value.message);
    error.name = value.name;
    error.stack = value.stack;
    p.reject(error);
  };
  Object.defineProperty(window, "zentu", { value: Object.freeze({ api: Object.freeze(api), _settle: settle }) });
  var ready = function () { window.dispatchEvent(new Event("zentuready")); };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else setTimeout(ready, 0);
})();
)JS";
}

std::string settle_script(const std::string& id, const Outcome& outcome) {
  return "window.zentu && window.zentu._settle(" + script_literal(json(id)) + ", " + (outcome.ok ? "true" : "false") +
         ", " + script_literal(outcome.value) + ");";
}

}  // namespace platform::bridge
