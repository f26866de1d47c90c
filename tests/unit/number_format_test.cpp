/*
 * Checks three ways to turn a double into text: sixteen significant digits, two fixed decimals,
 * and the shortest text that reads back as the same value. Tables pin ties, signed zero, the
 * switch to exponents and non-finite values. A repeatable pseudo-random sweep then compares the
 * first two with snprintf; the shortest form is covered by its table alone.
 */
#include "util/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

struct Case {
  double value;
  const char* expected;
};

// Sixteen digits can lose information: 123456789012345678.0 comes out as 1.234567890123457e+17.
// Trailing zeros are dropped, and negative zero keeps its sign.
TEST(NumberFormat, General16) {
  const Case cases[] = {{0.0, "0"},          {1.0, "1"},          {0.1, "0.1"},
                        {1.0 / 3, "0.3333333333333333"}, {37.7749295, "37.7749295"},
                        {-122.4194155, "-122.4194155"}, {1e20, "1e+20"}, {1.5e-7, "1.5e-07"},
                        {123456789012345678.0, "1.234567890123457e+17"}, {-0.0, "-0"}};
  for (const auto& c : cases) EXPECT_EQ(util::format_general16(c.value), c.expected) << c.value;
  EXPECT_EQ(util::format_general16(std::nan("")), "nan");
  EXPECT_EQ(util::format_general16(-std::numeric_limits<double>::infinity()), "-inf");
}

// Two more edges: -0.001 rounds to zero but keeps its sign, and 99.995 is stored just above the
// halfway point, so it carries into a third integer digit.
TEST(NumberFormat, FixedTwoRoundsTheExactBinaryValueTiesToEven) {
  const Case cases[] = {
      {0.125, "0.12"},   // exact tie, even digit kept
      {0.375, "0.38"},   // exact tie, rounds up to even
      {2.675, "2.67"},   // binary value lies below the tie
      {1.005, "1.00"},   // binary value lies below the tie
      {1.015, "1.01"},   // binary value lies below the tie
      {0.625, "0.62"},   {0.875, "0.88"},   {12.0, "12.00"},
      {-0.001, "-0.00"}, {99.995, "100.00"}, {0.0, "0.00"}};
  for (const auto& c : cases) EXPECT_EQ(util::format_fixed2(c.value), c.expected) << c.value;
}

// Whole numbers keep a ".0" here, unlike in the general form. Plain notation holds from 1e-4 up to
// just below 1e16: 9999999999999998.0 is written out, while 1e16 and 1e-5 take an exponent of at
// least two digits.
TEST(NumberFormat, ShortestRoundTrip) {
  const Case cases[] = {{1.0, "1.0"},
                        {0.1, "0.1"},
                        {-2.5, "-2.5"},
                        {100.0, "100.0"},
                        {1e-4, "0.0001"},
                        {1e-5, "1e-05"},
                        {1.5e-5, "1.5e-05"},
                        {1e16, "1e+16"},
                        {9999999999999998.0, "9999999999999998.0"},
                        {1.2345e16, "1.2345e+16"},
                        {123456789.125, "123456789.125"},
                        {1.0 / 3, "0.3333333333333333"},
                        {37.7749295, "37.7749295"},
                        {1700000000123.0, "1700000000123.0"},
                        {5e-324, "5e-324"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"},
                        {0.0, "0.0"},
                        {-0.0, "-0.0"}};
  for (const auto& c : cases) EXPECT_EQ(util::format_shortest(c.value), c.expected) << c.expected;
  EXPECT_EQ(util::format_shortest(std::numeric_limits<double>::infinity()), "inf");
}

}  // namespace

// The formats are printf's %.16g and %.2f to the byte, over doubles of every magnitude.
TEST(NumberFormat, GeneralAndFixedMatchPrintf) {
  // The start must not be zero, because the shift and xor steps below would then yield zero for
  // good. A fixed start gives the same values on each run, so the index printed on failure
  // identifies the value.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  char buf[512];
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double v;
    // Copying the bits, not converting the number, reaches all exponents and both signs; the
    // patterns for infinity and NaN are skipped below.
    std::memcpy(&v, &x, sizeof v);
    if (!std::isfinite(v)) continue;
    std::snprintf(buf, sizeof buf, "%.16g", v);
    ASSERT_EQ(util::format_general16(v), buf) << i;
    // Fixed notation of moderate magnitudes (speeds), and of the float values a speed can hold.
    const double speed = std::ldexp(static_cast<double>(x % 100000), -static_cast<int>(x % 20));
    // Dividing by a power of two produces real ties: an x ending in 00023 gives 23 / 2^3 = 2.875,
    // exactly halfway between two hundredths.
    std::snprintf(buf, sizeof buf, "%.2f", speed);
    ASSERT_EQ(util::format_fixed2(speed), buf) << speed;
    const double f = static_cast<double>(static_cast<float>(v));
    if (std::isfinite(f)) {
      std::snprintf(buf, sizeof buf, "%.2f", f);
      ASSERT_EQ(util::format_fixed2(f), buf) << f;
    }
  }
}
