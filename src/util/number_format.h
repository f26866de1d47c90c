#pragma once
#include <string>

namespace util {

// General notation with 16 significant digits, like printf's %.16g ("nan", "inf", "-inf" for the
// special values).
std::string format_general16(double value);

// Fixed notation with two decimals, rounded on the exact binary value with ties to even.
std::string format_fixed2(double value);

// The shortest text that reads back as the same double, with at least one decimal digit
// ("1.0"), in exponent notation ("1e-05", "1.5e+16") when the decimal exponent is below -4 or
// at least 16; "nan", "inf", "-inf" for the special values.
std::string format_shortest(double value);

}  // namespace util
