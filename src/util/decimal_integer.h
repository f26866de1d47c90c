#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace util {

// An integer written in decimal: ASCII white space (blank, tab, line feed, carriage return, form
// feed, vertical tab) around it allowed, then at most one sign and one or more ASCII digits, and
// nothing else ("  +007\r\n" reads as 7; "- 5", "+-5", "0x1f" and "" are refused). The digits
// are kept as text, so a number of any length reads.
struct DecimalInteger {
  bool negative = false;
  std::string digits;  // as written, leading zeros kept; never empty
};
std::optional<DecimalInteger> parse_decimal_integer(std::string_view text);

// Decimal digits without their leading zeros; "0" when all of them are zeros.
std::string without_leading_zeros(std::string_view digits);

}  // namespace util
