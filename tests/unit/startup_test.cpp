/*
 * Feeds launch words and environment values to the start-up helpers and checks what they pick out:
 * the update file, the sign-in and reset links, the debug switch and the start line for the log.
 * The link helpers work independently on the same word list, so each row is given to all of them.
 * Secrets are hidden in two stages, first by start_line and then by the log's own redact, and the
 * last test runs both in that order.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "core/logsafe.h"
#include "support/test_env.h"

namespace {

using app::Words;
using testsupport::ScopedEnv;

// The first option decides, and the word after it is taken even if it looks like an option itself,
// as "--weird" does. An option in the last place has no word to take and gives nothing.
TEST(StartupCommandLine, ApplyUpdateTakesTheWordAfterTheFirstOption) {
  const std::pair<Words, std::optional<std::string>> cases[] = {
      {{"--apply-update", "a.tar.gz"}, "a.tar.gz"},
      {{"x", "--apply-update", "a.tar.gz", "b.tar.gz"}, "a.tar.gz"},
      {{"--apply-update", "--weird", "--apply-update", "c"}, "--weird"},
      {{"--apply-update", "a", "signinwithapple://cb?state=1"}, "a"},
      {{"a", "--apply-update"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [words, expected] : cases) EXPECT_EQ(app::_pending_apply_update_path(words), expected);
}

TEST(StartupCommandLine, SignInReturnsAndResetLinks) {
  struct Case {
    Words words;
    std::optional<std::string> apple, tesla, reset;
  };
  // The scheme is matched with its case. Encoded links are decoded until plain, so "auth%253Dy"
  // becomes "auth%3Dy" and then "auth=y". A link with oid counts as a reset even when it also has
  // auth, and one with access_token beside auth is taken by none of the three.
  const Case cases[] = {
      {{"signinwithapple://cb?code=1", "zentu://app-open?auth=x"}, "signinwithapple://cb?code=1", "zentu://app-open?auth=x", std::nullopt},
      {{"SIGNINWITHAPPLE://cb?code=1"}, std::nullopt, std::nullopt, std::nullopt},
      {{"zentu://app-open?auth=x&oid=1"}, std::nullopt, std::nullopt, "zentu://app-open?auth=x&oid=1"},
      {{"zentu://app-open?oid%3D7%26resetPassCode%3D9"}, std::nullopt, std::nullopt, "zentu://app-open?oid=7&resetPassCode=9"},
      {{"zentu://app-open?auth%253Dy"}, std::nullopt, "zentu://app-open?auth=y", std::nullopt},
      {{"zentu://app-open?other=1"}, std::nullopt, std::nullopt, std::nullopt},
      {{"zentu://app-open?auth=x&access_token=t"}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::_pending_apple_callback_url(c.words), c.apple);
    EXPECT_EQ(app::_pending_tesla_callback_url(c.words), c.tesla);
    EXPECT_EQ(app::_pending_reset_password_url(c.words), c.reset);
  }
}

// The value is compared whole: a blank before the 1 or a word such as "true" leaves debugging off.
TEST(StartupCommandLine, DebugOnlyForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {" 1", false}, {"true", false}, {"yes", false}, {"0", false}, {std::nullopt, false}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv debug("CORVAZ_DEBUG", value);
    EXPECT_EQ(app::debug_from_environment(), expected) << value.value_or("<unset>");
  }
}

TEST(StartupCommandLine, StartLineListsTheWordsAndHidesEncodedSecrets) {
  const std::string line = app::start_line({"/opt/zentu/zentu-desktop", "it's", "zentu://app-open?oid%3D7"});
  // The list puts a word in double quotes if it holds an apostrophe. The secret after an encoded
  // equals sign is masked although the link was never decoded.
  EXPECT_EQ(line.rfind("start argv=['/opt/zentu/zentu-desktop', \"it's\", 'zentu://app-open?oid%3D***'] ", 0), 0u) << line;
  EXPECT_NE(line.find(" platform="), std::string::npos);
  // The compared ending is 13 characters long and must close the line.
  EXPECT_EQ(line.substr(line.size() - 13), " frozen=False");
}

// The start line as the log holds it (after the writer's own masking) shows no fragment of a
// secret, however the launch word encodes it.
TEST(StartupCommandLine, StartLineKeepsNoFragmentOfASecret) {
  // Each secret carries the marker LEAK behind a character or escape at which masking could stop
  // too early. In "AB%23LEAK" the value must be hidden past the %23. Separators that belong to the
  // link stay visible, and raw control characters and invalid bytes appear as escapes such as \t
  // and \xff.
  const std::pair<const char*, const char*> cases[] = {
      {"signinwithapple://cb?state=s&code=AB%20CDLEAK&id_token=TOK%26TOKLEAK",
       "'signinwithapple://cb?state=s&code=***&id_token=***'"},
      {"cb?code=AB%23LEAK", "'cb?code=***'"},
      {"cb?code=AB%27LEAK", "'cb?code=***'"},
      {"cb?code=AB%09LEAK", "'cb?code=***'"},
      {"cb?code=AB%0aLEAK", "'cb?code=***'"},
      {"cb?code=AB%2520LEAK", "'cb?code=***'"},
      {"cb?state=1\tcode=LEAK", "'cb?state=1\\tcode=***'"},
      {"cb?state=1\ncode=LEAK", "'cb?state=1\\ncode=***'"},
      {"cb?state=1%0Acode=LEAK", "'cb?state=1%0Acode=***'"},
      {"zentu://app-open?oid%253DLEAK", "'zentu://app-open?oid%253D***'"},
      {"cb?state=\xff\xfe&code=LEAK", "'cb?state=\\xff\\xfe&code=***'"},
  };
  for (const auto& [word, shown] : cases) {
    const std::string logged = core::logsafe::redact(app::start_line({"zentu-desktop", word}));
    // The first check proves that no part of the secret is left, the second that the rest of the
    // word is still shown.
    EXPECT_EQ(logged.find("LEAK"), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::string("['zentu-desktop', ") + shown + "]"), std::string::npos) << logged;
  }
}

}  // namespace
