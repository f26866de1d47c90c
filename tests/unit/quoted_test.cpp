#include "util/quoted.h"

#include <gtest/gtest.h>

namespace {

TEST(QuotedLiteral, ChoosesQuotesAndEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Prod", "'Prod'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"\xef\xbb\xbfprod", "'\\ufeffprod'"},  // byte-order mark
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "'caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac'"},
      {"\xc2\xa0nbsp", "'\\xa0nbsp'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"\xf3\xb0\x80\x80", "'\\U000f0000'"},
      {"bad\xff", "'bad\\xff'"},
      // Printable by the Unicode general category: format characters, private use and unassigned
      // code points are escaped; marks (variation selectors included) and symbols are not.
      {"\xe0\xa2\x90\xe0\xa2\x91\xe0\xa3\xa2", "'\\u0890\\u0891\\u08e2'"},
      {"\xf0\x93\x90\xb0\xf0\x93\x90\xb8", "'\\U00013430\\U00013438'"},
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},  // language tag
      {"\xee\x80\x80", "'\\ue000'"},
      {"\xcd\xb8\xf3\xa0\x87\xb0", "'\\u0378\\U000e01f0'"},  // unassigned
      {"e\xcc\x81 \xf3\xa0\x84\x80 \xf3\xa0\x87\xaf \xe2\x84\xa2 \xcd\xbe", "'e\xcc\x81 \xf3\xa0\x84\x80 \xf3\xa0\x87\xaf \xe2\x84\xa2 \xcd\xbe'"},
      {"\xe2\x80\xa8\xe3\x80\x80", "'\\u2028\\u3000'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::quoted_literal(in), out) << in;
}

}  // namespace
