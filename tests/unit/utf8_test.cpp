#include "util/utf8.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <glib.h>

#include <sstream>
#endif

namespace {

TEST(Utf8, Validity) {
  EXPECT_TRUE(util::utf8::is_valid("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(util::utf8::is_valid(bad)) << bad;
  }
}

TEST(Utf8, StripRemovesUnicodeWhiteSpaceButNotTheByteOrderMark) {
  EXPECT_EQ(util::utf8::strip(" \t prod\r\n"), "prod");
  EXPECT_EQ(util::utf8::strip("\xc2\xa0stage\xe3\x80\x80"), "stage");
  EXPECT_EQ(util::utf8::strip("\xef\xbb\xbfprod\n"), "\xef\xbb\xbfprod");
  EXPECT_EQ(util::utf8::strip(" \x1f "), "");
}

TEST(Utf8, PercentDecode) {
  EXPECT_EQ(util::utf8::percent_decode("a%20b+c%2Bd"), "a b+c+d");
  EXPECT_EQ(util::utf8::percent_decode("%C3%A9%e6%97%a5"), "\xc3\xa9\xe6\x97\xa5");
  EXPECT_EQ(util::utf8::percent_decode("%FF"), "\xef\xbf\xbd");
  EXPECT_EQ(util::utf8::percent_decode("%E2%82x"), "\xef\xbf\xbdx");  // one replacement for the cut sequence
  EXPECT_EQ(util::utf8::percent_decode("100%"), "100%");
  EXPECT_EQ(util::utf8::percent_decode("%zz%4"), "%zz%4");
}

// Code points at the edges of runs of the table (a lookup one off would answer for the
// neighbour), each kind of category, the newest script the table holds and the values past it.
TEST(Utf8, WordAndPrintableCharactersFollowTheGeneralCategory) {
  struct Case {
    char32_t c;
    bool word;
    bool printable;
  };
  const Case cases[] = {
      {U'_', true, true},        {U' ', false, true},       {U'\t', false, false},  // Pc, Zs, Cc (ASCII rules)
      {0x7F, false, false},      {0x9F, false, false},      {0xA0, false, false},  // Cc, Cc, Zs
      {0xBF, false, true},       {0xC0, true, true},        {0xD6, true, true},  // Po, Lu, Lu
      {0xD7, false, true},       {0xD8, true, true},        {0xAD, false, false},  // Sm, Lu, Cf
      {0x0301, false, true},     {0x0378, false, false},    {0x0660, true, true},  // Mn, Cn, Nd
      {0x01C5, true, true},      {0x02B0, true, true},      {0x2160, true, true},  // Lt, Lm, Nl
      {0x00B2, true, true},      {0x200B, false, false},    {0x2028, false, false},  // No, Cf, Zl
      {0x2029, false, false},    {0x3000, false, false},    {0x20AC, false, true},  // Zp, Zs, Sc
      {0xD800, false, false},    {0xDFFF, false, false},    {0xE000, false, false},  // Cs, Cs, Co
      {0xFFFD, false, true},     {0xFFFF, false, false},    {0x1F600, false, true},  // So, Cn, So
      {0x31350, true, true},     {0x323AF, true, true},     {0x323B0, false, false},  // Lo, Lo, Cn: CJK extension H
      {0xE0001, false, false},   {0xE0100, false, true},    {0xE01EF, false, true},  // Cf, Mn, Mn
      {0xE01F0, false, false},   {0x10FFFD, false, false},  {0x10FFFF, false, false},  // Cn, Co, Cn
      {0x110000, false, false},  {0xFFFFFFFF, false, false},  // past U+10FFFF
  };
  for (const auto& [c, word, printable] : cases) {
    EXPECT_EQ(util::utf8::is_word_char(c), word) << std::hex << "U+" << static_cast<std::uint32_t>(c);
    EXPECT_EQ(util::utf8::is_printable(c), printable) << std::hex << "U+" << static_cast<std::uint32_t>(c);
  }
}

#ifdef __linux__
// The table is generated from GLib; every code point (and a few past U+10FFFF) must answer as
// GLib's own general category does.
bool glib_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool glib_printable(char32_t c) {
  if (c == ' ') return true;
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

TEST(Utf8, EveryCodePointAnswersAsGlibDoes) {
  std::ostringstream mismatches;
  int count = 0;
  const auto check = [&](char32_t c) {
    const bool word = util::utf8::is_word_char(c);
    const bool printable = util::utf8::is_printable(c);
    if (word == glib_word_char(c) && printable == glib_printable(c)) return;
    if (++count <= 20) {
      mismatches << std::hex << " U+" << static_cast<std::uint32_t>(c) << " (word " << word << ", printable "
                 << printable << ")";
    }
  };
  for (char32_t c = 0; c <= 0x10FFFF; ++c) check(c);
  for (const char32_t c : {char32_t{0x110000}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) check(c);
  EXPECT_EQ(count, 0) << "differ from GLib " << glib_major_version << '.' << glib_minor_version << ':'
                      << mismatches.str();
}
#endif

}  // namespace
