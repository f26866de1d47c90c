#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace util {

// Compact text with ", " between items and ": " after keys, every non-ASCII character written as
// a lower-case \uXXXX escape (surrogate pairs above U+FFFF). Keys keep the order they hold.
std::string json_compact(const nlohmann::ordered_json& value);

// Two-space indented text, one item per line, ": " after keys, non-ASCII escaped as above.
// An empty array or object is written "[]" / "{}".
std::string json_indented(const nlohmann::ordered_json& value, int indent = 2);

}  // namespace util
