#include "util/unicode_categories.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace util::unicode {
namespace {

// Each entry packs the first code point of a run (21 bits) above its group (2 bits), so the runs
// stay sorted by code point and one word holds a run: about 2000 of them cover U+0000..U+10FFFF.
constexpr std::uint32_t group_bits = 2;
constexpr std::uint32_t group_mask = (1u << group_bits) - 1;

constexpr std::uint32_t run(char32_t first, CategoryGroup group) {
  return (static_cast<std::uint32_t>(first) << group_bits) | static_cast<std::uint32_t>(group);
}

constexpr CategoryGroup C = CategoryGroup::other_or_separator;
constexpr CategoryGroup S = CategoryGroup::mark_punct_symbol;
constexpr CategoryGroup L = CategoryGroup::letter_or_number;

constexpr std::uint32_t runs[] = {
#include "util/unicode_category_runs.inc"
};

constexpr bool well_formed() {
  if (runs[0] >> group_bits != 0) return false;
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    if ((runs[i] & group_mask) > static_cast<std::uint32_t>(CategoryGroup::letter_or_number)) return false;
    if ((runs[i] >> group_bits) > 0x10FFFF) return false;
    if (i > 0 && (runs[i] >> group_bits) <= (runs[i - 1] >> group_bits)) return false;
    if (i > 0 && (runs[i] & group_mask) == (runs[i - 1] & group_mask)) return false;
  }
  return true;
}
static_assert(well_formed(), "the runs start at U+0000, rise strictly and change group at each step");

}  // namespace

CategoryGroup category_group(char32_t code_point) {
  if (code_point > 0x10FFFF) return CategoryGroup::other_or_separator;
  // The last run that starts at or before the code point: the first entry whose start is past
  // it, less one. The first run starts at U+0000, so there always is one.
  const std::uint32_t key = (static_cast<std::uint32_t>(code_point) << group_bits) | group_mask;
  const auto next = std::upper_bound(std::begin(runs), std::end(runs), key);
  return static_cast<CategoryGroup>(*std::prev(next) & group_mask);
}

}  // namespace util::unicode
