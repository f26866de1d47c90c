#include "core/logsafe.h"

#include <gtest/gtest.h>

namespace {

using core::logsafe::redact;

struct Case {
  const char* input;
  const char* expected;
};

class RedactTest : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTest, MasksSecretsOnly) {
  EXPECT_EQ(redact(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    NameValueForm, RedactTest,
    ::testing::Values(
        Case{"https://x.test/cb?state=1&code=abc123&scope=email", "https://x.test/cb?state=1&code=***&scope=email"},
        Case{"CODE=abc resetpasscode=77 ResetPassCode=88", "CODE=*** resetpasscode=*** ResetPassCode=***"},
        Case{"errorcode=5 my_code=6 code2=7", "errorcode=5 my_code=6 code2=7"},
        Case{"error-code=5", "error-code=***"},
        Case{"code=&x=1", "code=&x=1"},
        Case{"code= next", "code= next"},
        Case{"code=", "code="},
        Case{"code=a,b) tail", "code=*** tail"},
        Case{"id_token=a#frag", "id_token=***#frag"},
        Case{"password='pw' oid=\"x\"", "password='pw' oid=\"x\""},
        Case{"password=pw'x", "password=***'x"},
        Case{"access_token=A&refresh_token=B&otp=C&hotp=D&oid=E",
             "access_token=***&refresh_token=***&otp=***&hotp=***&oid=***"},
        Case{"line one\ncode=abc\nline three", "line one\ncode=***\nline three"},
        Case{"\xc3\xa9""code=1", "\xc3\xa9""code=1"},  // a letter of another script is a word character
        Case{"\xe2\x80\x94""code=1", "\xe2\x80\x94""code=***"},
        Case{"\xff""code=1", "\xff""code=***"},  // a byte that is not UTF-8 is no word character
        Case{"state=1\\tcode=S1 \\ncode=S2 \\x09oid=S3 \\u000aotp=S4 \\U0000000bhotp=S5",
             "state=1\\tcode=*** \\ncode=*** \\x09oid=*** \\u000aotp=*** \\U0000000bhotp=***"},
        Case{"\\\\tcode=1 x\\x0code=2", "\\\\tcode=1 x\\x0code=2"},  // an escaped backslash; a cut escape
        Case{"", ""},
        Case{"nothing secret here", "nothing secret here"}));

INSTANTIATE_TEST_SUITE_P(
    QuotedKeyForm, RedactTest,
    ::testing::Values(
        Case{R"({"access_token": "eyJ.abc", "user": "u"})", R"({"access_token": "***", "user": "u"})"},
        Case{"{'id_token': 'abc', 'x': 1}", "{'id_token': '***', 'x': 1}"},
        Case{R"({"Password"  :  "p w"})", R"({"Password"  :  "***"})"},
        Case{"{\"code\"\n:\n\"abc\"}", "{\"code\"\n:\n\"***\"}"},
        Case{R"({'otp": 'abc'})", R"({'otp": '***'})"},
        Case{R"({"code": 'abc"def'})", R"({"code": '***'})"},
        Case{"{\"code\": \"ab\ncd\"}", "{\"code\": \"ab\ncd\"}"},
        Case{R"({"code": 42})", R"({"code": 42})"},
        Case{R"({"errorcode": "x"})", R"({"errorcode": "x"})"}));

// Word characters are letters and digits of any script and the underscore, by the Unicode
// general category: a mark, punctuation, a symbol, a format or private-use character, or an
// unassigned code point before a name leaves it a name of its own.
TEST(Redact, WordCharactersByGeneralCategory) {
  const std::pair<const char*, bool> before_name[] = {
      {"\xcc\x81", false},          // U+0301 combining acute accent (Mn)
      {"\xe0\xa4\x83", false},      // U+0903 Devanagari sign visarga (Mc)
      {"\xcd\xbe", false},          // U+037E Greek question mark (Po)
      {"\xd8\x8c", false},          // U+060C Arabic comma
      {"\xe0\xa5\xa4", false},      // U+0964 Devanagari danda
      {"\xe3\x83\xbb", false},      // U+30FB katakana middle dot
      {"\xe2\x84\xa2", false},      // U+2122 trade mark sign (So)
      {"\xe2\x80\x8d", false},      // U+200D zero width joiner (Cf)
      {"\xee\x80\x80", false},      // U+E000 private use
      {"\xcd\xb8", false},          // U+0378 unassigned
      {"\xc3\xa9", true},           // U+00E9 letter
      {"\xca\xb0", true},           // U+02B0 modifier letter
      {"\xd9\xa3", true},           // U+0663 Arabic-Indic digit three (Nd)
      {"\xe2\x85\xab", true},       // U+216B Roman numeral twelve (Nl)
      {"\xc2\xb2", true},           // U+00B2 superscript two (No)
      {"\xe6\x97\xa5", true},       // U+65E5 ideograph
  };
  for (const auto& [prefix, is_word] : before_name) {
    const std::string text = std::string(prefix) + "code=1";
    EXPECT_EQ(redact(text), is_word ? text : std::string(prefix) + "code=***") << text;
  }
}

// A word from outside is masked in every form a reader may see it in: as written, decoded once
// or more, and quoted with its white space escaped.
TEST(RedactWord, NoEncodingLetsAFragmentThrough) {
  const std::pair<const char*, const char*> cases[] = {
      {"signinwithapple://cb?state=s&code=AB%20CDLEAK&id_token=TOK%26TOKLEAK",
       "signinwithapple://cb?state=s&code=***&id_token=***"},
      {"cb?code=AB%23LEAK&x=1", "cb?code=***&x=1"},
      {"cb?code=AB%27LEAK&x=1", "cb?code=***&x=1"},
      {"cb?code=AB%09LEAK&x=1", "cb?code=***&x=1"},
      {"cb?code=AB%0aLEAK&x=1", "cb?code=***&x=1"},
      {"cb?code=AB%0ALEAK&x=1", "cb?code=***&x=1"},
      {"cb?code=AB%2520LEAK&x=1", "cb?code=***&x=1"},    // double encoding
      {"cb?code=AB%25%32%30LEAK&x=1", "cb?code=***&x=1"},  // its escape encoded again piece by piece
      {"app-open?oid%3DLEAK%26resetPassCode%3DLEAK2", "app-open?oid%3D***"},
      {"app-open?oid%253dLEAK", "app-open?oid%253d***"},
      {"cb?%6Fid=LEAK&x=1", "cb?%6Fid=***&x=1"},          // the name itself encoded
      {"cb?state=1%09code=LEAK", "cb?state=1%09code=***"},  // an encoded tab before the name
      {"cb?x%3Fcode%3DLEAK", "cb?x%3Fcode%3D***"},
      {"state=1\tcode=LEAK\tLEAK2", "state=1\tcode=***"},  // a real tab, which quoting escapes
      {"cb?d=%7B%22password%22%3A%22LEAK%22%7D", "cb?d=%7B%22password%22%3A%22***%22%7D"},
      {"cb?state=%E2%82%AC&errorcode%3D5&auth=x", "cb?state=%E2%82%AC&errorcode%3D5&auth=x"},
      {"plain words", "plain words"},
      {"", ""},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(core::logsafe::redact_word(word), expected) << word;
  // Encoded more deeply than any reader decodes: shown as "***" as a whole.
  std::string deep = "cb?oid%3DLEAK";
  for (int level = 0; level < 40; ++level) deep.replace(deep.find('%'), 1, "%25");
  EXPECT_EQ(core::logsafe::redact_word(deep), "***");
}

TEST(Redact, AlreadyMaskedTextIsAFixedPoint) {
  const std::string once = redact("a?code=1&b=2 {\"password\": \"x\"}");
  EXPECT_EQ(redact(once), once);
}

}  // namespace
