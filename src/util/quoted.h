#pragma once
#include <string>
#include <string_view>

namespace util {

// The quoted-literal form used in error messages and log lines: the text between single quotes,
// or double quotes when it holds a single quote and no double quote; backslashes doubled, the
// enclosing quote escaped, \t \n \r spelled out, other non-printable characters as \xHH, \uHHHH
// or \UHHHHHHHH escapes of their code point, printable characters of any script kept (printable
// by general category: utf8::is_printable). Input is UTF-8; a byte that is not part of valid
// UTF-8 is written as \xHH of that byte.
std::string quoted_literal(std::string_view text);

}  // namespace util
