#pragma once
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace util
