#include "util/utf8.h"

#include <gtest/gtest.h>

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

}  // namespace
