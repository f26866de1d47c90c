#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Text forms of JSON values. Text is bytes, and a file name written by another system may not be
// valid UTF-8 (caf\xe9.mp4). Every form below writes each byte that is not part of a valid UTF-8
// sequence as the lone surrogate escape \udcXX (0x80 to 0xff), and json_parse_carrying_bytes
// reads such an escape back as that byte, so such names survive a record file or the page.
// Valid text is written exactly as the JSON library writes it.
namespace util {

// Compact text with ", " between items and ": " after keys, every non-ASCII character written as
// a lower-case \uXXXX escape (surrogate pairs above U+FFFF). Keys keep the order they hold.
std::string json_compact(const nlohmann::ordered_json& value);

// Two-space indented text, one item per line, ": " after keys, non-ASCII escaped as above.
// An empty array or object is written "[]" / "{}".
std::string json_indented(const nlohmann::ordered_json& value, int indent = 2);

// The JSON library's own compact text (no blanks, non-ASCII characters as they are), stray bytes
// carried as above instead of failing.
std::string json_dump_carrying_bytes(const nlohmann::ordered_json& value);

// The value of a JSON text as the JSON library parses it, except that a lone surrogate escape
// \udc80 to \udcff (one not after a high surrogate) is read as the byte 0x80 to 0xff. A
// discarded value when the text is not JSON. Never throws.
nlohmann::ordered_json json_parse_carrying_bytes(const std::string& text);

// A JSON text parsed as json_parse_carrying_bytes does, whose strings may also hold lone
// surrogate escapes that carry no byte (\ud800 alone, \udc41, a high half without its low
// half, as a page gets by cutting a string inside an emoji). The parser refuses those, so each
// is read as `stand_in`, a private-use character that the text itself does not hold, and
// `escapes` lists them as written, in the order of the text. Nothing when the text holds none
// of them or is not JSON even so. Never throws.
struct LoneSurrogateParse {
  nlohmann::ordered_json value;
  char32_t stand_in = 0;
  std::vector<std::string> escapes;
};
std::optional<LoneSurrogateParse> json_parse_standing_in_for_lone_surrogates(const std::string& text);

}  // namespace util
