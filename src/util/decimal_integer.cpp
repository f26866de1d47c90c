/*
 * Checks decimal text and splits off its sign without computing a value, so no length can
 * overflow.
 */
#include "util/decimal_integer.h"

namespace util {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<DecimalInteger> parse_decimal_integer(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  DecimalInteger number;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    number.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches blank text and a lone sign alike, which keeps digits from being empty.
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  number.digits = std::string(text);
  return number;
}

std::string without_leading_zeros(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  // Finding no other digit means all zeros or empty input, and both give "0"; "007" gives "7".
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

}  // namespace util
