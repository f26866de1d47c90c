#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util::utf8 {

// Decodes the code point at `pos`; nothing when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF count as invalid). `length` receives the number of
// bytes consumed (1 for an invalid byte).
std::optional<char32_t> decode_at(std::string_view text, std::size_t pos, std::size_t& length);

bool is_valid(std::string_view text);

void append(std::string& out, char32_t code_point);

// Letters and digits of any script (the general categories L and N) and the underscore; decided
// by the Unicode character database (GLib's copy), so marks, punctuation, symbols, format,
// private-use and unassigned code points are not word characters.
bool is_word_char(char32_t c);

// Printable as the quoted-literal form shows it: every character except the categories Cc, Cf,
// Cs, Co, Cn (controls, format characters, surrogates, private use, unassigned), Zl, Zp and Zs,
// the ASCII blank excepted.
bool is_printable(char32_t c);

// White space as Unicode defines it for text stripping (the ASCII blanks and controls 0x1c-0x1f,
// NEL, NBSP and the Unicode space and line separators).
bool is_space(char32_t c);

// Removes white space (is_space) at both ends of valid UTF-8 text.
std::string strip(std::string_view text);

// Decodes every %XX sequence as UTF-8 bytes; byte runs that are not valid UTF-8 become U+FFFD
// per invalid byte. A '+' stays a '+'.
std::string percent_decode(std::string_view text);

// Replaces each invalid byte of `text` by U+FFFD.
std::string replace_invalid(std::string_view text);

}  // namespace util::utf8
