// The URL rules: parameter scan, percent normalisation, Tesla-return test.
#include <gtest/gtest.h>

#include "core/signin/signin.h"

namespace ob = core::signin;

namespace {

std::string params_text(const std::optional<ob::ParamMap>& params) {
  // Keeps a rejected URL apart from one that was accepted but held no known parameter, which gives
  // an empty text.
  if (!params) return "<none>";
  std::string out;
  for (const auto& [k, v] : *params) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

TEST(OauthUrlRules, ExtractsKnownParametersRawInFirstOrderWithLastValue) {
  // A repeated name keeps its first place and takes the last value, so code=a, state=s, code=b
  // gives code=b before state=s. A name counts only right after ?, # or &, which rules out xcode.
  // A value runs to the next & or #, so a later ? stays inside it, and a parameter with an empty
  // value is skipped.
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"signinwithapple://callback?code=a%2Bb&state=s", "code=a%2Bb state=s"},
      {"x?code=a&code=b", "code=b"},
      {"x?code=a&state=s&code=b", "code=b state=s"},
      {"x#id_token=t", "id_token=t"},
      {"x?code=", ""},
      {"x?Code=a", ""},
      {"x?foo=1&state=s", "state=s"},
      {"x?code=a+b c", "code=a+b c"},
      {"x?xcode=1&acode=2", ""},
      {"x/&auth=1/path?oid=2", "auth=1/path?oid=2"},
      {"x/&auth=1/path&oid=2", "auth=1/path oid=2"},
      {"x?state=a#access_token=t&error=e", "state=a access_token=t error=e"},
      {"?error==", "error=="},
      {"&&code=&&code=1", "code=1"},
      {"x?code=%FF", "code=%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(params_text(ob::extract_redirect_params(c.url)), c.expected) << c.url;
  }
}

TEST(OauthUrlRules, HostPatternsMatchWholeLabelsOnly) {
  const std::vector<std::string> bc = {"b.c"};
  // The host is compared without user name, port, brackets or letter case, but the pattern is used
  // as written, so B.C matches nothing. An empty list lets no host through, whereas leaving the
  // argument out, as the test above does, checks no host at all.
  const struct {
    const char* url;
    std::vector<std::string> patterns;
    bool passes;
  } cases[] = {
      {"https://b.c/x?code=1", bc, true},
      {"https://a.b.c/x?code=1", bc, true},
      {"https://ab.c/x?code=1", bc, false},
      {"https://user@A.B.C:8080/x?code=1", bc, true},
      {"signinwithapple:callback?code=1", bc, false},
      {"https://b.c/x", {}, false},
      {"https://b.c/x", {"B.C"}, false},
      {"https://[::1]:5/x", {"::1"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ob::extract_redirect_params(c.url, c.patterns).has_value(), c.passes) << c.url;
  }
}

TEST(OauthUrlRules, NormalisationDecodesUpToThePassLimit) {
  // Each pass decodes one level: %41%2541 becomes A%41 after the first and AA after the second,
  // and a third changes nothing. A limit of zero or less leaves the text alone. Broken escapes
  // such as %zz or a lone % stay as they are, and a plus sign is not turned into a space.
  const struct {
    const char* url;
    int passes;
    const char* expected;
  } cases[] = {
      {"%41%2541", 1, "A%41"},
      {"%41%2541", 2, "AA"},
      {"%41%2541", 3, "AA"},
      {"%41", 0, "%41"},
      {"%41", -1, "%41"},
      {"%25252541", 3, "%41"},  // four levels deep: one level stays
      {"%zz", 3, "%zz"},
      {"+", 3, "+"},
      {"a+b%2Bc", 3, "a+b+c"},
      {"100%", 3, "100%"},
      {"%4", 3, "%4"},
      {"%FF", 3, "\xEF\xBF\xBD"},
      {"%e2%82%ac", 3, "\xE2\x82\xAC"},
      {"%E2%82x", 3, "\xEF\xBF\xBDx"},            // a cut sequence is one replacement
      {"%C3\xC3\xA9%A9", 3, "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD"},  // bytes never join across non-ASCII text
      {"zentu://app-open%3Fauth%3Dzentu", 3, "zentu://app-open?auth=zentu"},
      {"zentu://app-open?oid%3D12%26resetPassCode%3D34%26username%3Dx%2541y", 1,
       "zentu://app-open?oid=12&resetPassCode=34&username=x%41y"},
      {"zentu://app-open?oid%3D12%26resetPassCode%3D34%26username%3Dx%2541y", 3,
       "zentu://app-open?oid=12&resetPassCode=34&username=xAy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ob::normalize_percent_encoding(c.url, c.passes), c.expected) << c.url << " passes " << c.passes;
  }
}

TEST(OauthUrlRules, InvalidUtf8BecomesOneReplacementPerMaximalSequence) {
  // A sequence cut short but valid so far counts as one unit, so E2 82 gives one replacement.
  // Where the second byte can't follow the first, as in F4 90 80 80, which lies above the Unicode
  // range, each byte is replaced on its own and the result has four.
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"ok", "ok"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ob::_decode_utf8_replacing(c.bytes), c.expected);
}

TEST(OauthUrlRules, TeslaReturnNeedsAuthAndNeitherOidNorAccessToken) {
  // An empty oid does not count, because the parameter scan drops empty values; for the same
  // reason an empty auth is no auth. The scheme and host are matched as a case-sensitive prefix at
  // the very start, so app-openx passes while capitals or leading text do not.
  const struct {
    const char* url;
    bool tesla;
  } cases[] = {
      {"zentu://app-open?auth=zentu", true},
      {"zentu://app-open#auth=1", true},
      {"zentu://app-open?auth=1&oid=", true},
      {"zentu://app-open?auth=&oid=7", false},
      {"zentu://app-open?auth=1&access_token=x", false},
      {"zentu://app-open?auth=1&oid=2", false},
      {"ZENTU://app-open?auth=1", false},
      {"zentu://app-open%3Fauth%3D1", false},  // the test takes the text as passed
      {"zentu://app-openx?auth=1", true},
      {"x zentu://app-open?auth=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ob::is_tesla_callback(c.url), c.tesla) << c.url;
}

}  // namespace
