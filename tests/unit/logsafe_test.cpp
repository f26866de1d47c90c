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

TEST(Redact, AlreadyMaskedTextIsAFixedPoint) {
  const std::string once = redact("a?code=1&b=2 {\"password\": \"x\"}");
  EXPECT_EQ(redact(once), once);
}

}  // namespace
