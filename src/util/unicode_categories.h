#pragma once
// The Unicode general category of a code point, reduced to the three groups the text rules tell
// apart, from a table of the character database built into the program (the same answers on
// every system, with no dependency on a system library).
#include <cstdint>

namespace util::unicode {

enum class CategoryGroup : std::uint8_t {
  other_or_separator,  // C and Z: controls, format, surrogates, private use, unassigned, spaces
  mark_punct_symbol,   // M, P and S
  letter_or_number,    // L and N
};

// other_or_separator above U+10FFFF, as for an unassigned code point.
CategoryGroup category_group(char32_t code_point);

}  // namespace util::unicode
