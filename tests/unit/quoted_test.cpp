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
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::quoted_literal(in), out) << in;
}

}  // namespace
