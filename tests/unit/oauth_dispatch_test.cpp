// Routing of custom-scheme URLs to the slots, the delivery log lines, window focus, log_diag.
#include <gtest/gtest.h>

#include "app/api.h"
#include "fakes/page_calls.h"
#include "core/signin/signin.h"
#include "oauth_test_support.h"
#include "oauth_test_host.h"
#include "support/test_env.h"

namespace ob = core::signin;
using testsupport::read_file;

namespace {

// Appended to an expected line, it makes the match prove that the message ends there, with nothing
// after the closing quote.
const std::string eol = oauth_test::log_line_end();

// Members are built in the order declared, so `home` and `browser` exist before `signin` is handed
// the browser, and they are destroyed after it.
class OauthDispatch : public ::testing::Test {
 protected:
  // The host is not a member of the fixture, so windows that one test creates would still be there
  // for the next; the test without a window relies on this clearing.
  void SetUp() override { oauth_test::test_host().clear(); }
  // Gives the log as it stands at the call, so a test reads it after the dispatches it wants to
  // see.
  std::string log() { return oauth_test::diag_log(home); }
  oauth_test::SignInHome home;
  oauth_test::UnusedBrowser browser;
  ob::SignIn signin{browser, &oauth_test::test_host()};
};

// An empty value does not choose a slot: `auth=1&oid=` goes to tesla, `auth=&oid=7` to reset.
// Schemes are matched by case, and an `access_token` beside `auth` leaves the URL unrecognised.
TEST_F(OauthDispatch, RoutesEachFormToItsSlotInTheStoredForm) {
  const struct {
    const char* url;
    const char* slot;  // "apple", "tesla", "reset" or "" for unrecognised
    // Apple URLs are held exactly as they came, zentu ones decoded. Where the whole query is
    // encoded, its values are decoded twice: `%2541` becomes `%41`, then `A`, so `x%2541y` is held
    // as `xAy`.
    const char* held;
  } cases[] = {
      {"signinwithapple://callback?code=a%2Bb&state=s", "apple", "signinwithapple://callback?code=a%2Bb&state=s"},
      {"signinwithapple://callback%3Fcode%3D1", "apple", "signinwithapple://callback%3Fcode%3D1"},
      {"zentu://app-open?auth=zentu", "tesla", "zentu://app-open?auth=zentu"},
      {"zentu://app-open%3Fauth%3Dzentu", "tesla", "zentu://app-open?auth=zentu"},
      {"zentu://app-open?oid%3D12%26resetPassCode%3D34%26username%3Dx%2541y", "reset",
       "zentu://app-open?oid=12&resetPassCode=34&username=xAy"},
      {"zentu://app-open?auth=1&oid=", "tesla", "zentu://app-open?auth=1&oid="},
      {"zentu://app-open?auth=&oid=7", "reset", "zentu://app-open?auth=&oid=7"},
      {"zentu://app-open?auth=1&access_token=x", "", ""},
      {"SIGNINWITHAPPLE://callback?code=1", "", ""},
      {"ZENTU://app-open?auth=1", "", ""},
      {"hello", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // A new object for each case, so an event set by an earlier URL cannot satisfy a later check.
    // Its log lines still reach the log of `home`, which is read after the loop.
    ob::SignIn fresh(browser);
    fresh._dispatch_callback_url(c.url);
    const ob::CallbackSlots& slots = fresh.slots();
    // A std::string, so that the comparisons below compare text and not pointers.
    const std::string slot = c.slot;
    // All three events are checked for each URL: a second delivery fails as surely as a missing
    // one, and "" expects none to be set.
    EXPECT_EQ(slots.apple.event().is_set(), slot == "apple") << c.url;
    EXPECT_EQ(slots.tesla.event().is_set(), slot == "tesla") << c.url;
    EXPECT_EQ(slots.reset_password.event().is_set(), slot == "reset") << c.url;
    // For an unrecognised URL this falls through to `reset_password`, which the check on `slot`
    // below then leaves unread.
    const ob::CallbackSlot& held = slot == "apple"   ? slots.apple
                                   : slot == "tesla" ? slots.tesla
                                                     : slots.reset_password;
    if (!slot.empty()) {
      EXPECT_EQ(held.peek().value_or("<none>"), c.held) << c.url;
    }
  }
  const std::string text = log();
  EXPECT_NE(text.find("[oauth_bridge] unrecognized custom-scheme callback, ignoring: ''" + eol), std::string::npos);
  EXPECT_NE(text.find("[oauth_bridge] unrecognized custom-scheme callback, ignoring: 'hello'" + eol), std::string::npos);
  EXPECT_NE(text.find("[oauth_bridge] delivered Tesla callback: 'zentu://app-open?auth=zentu'" + eol), std::string::npos);
}

TEST_F(OauthDispatch, DeliveryLinesMaskSecretsWhileTheSlotKeepsThem) {
  // Delivery lines go to standard output as well as to the log, so both have to be searched for
  // secrets.
  testing::internal::CaptureStdout();
  signin._dispatch_callback_url("zentu://app-open?oid=12&resetPassCode=34&username=a%40b");
  signin._dispatch_callback_url("signinwithapple://callback?code=secret1&id_token=secret2&state=s");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(signin.slots().reset_password.peek().value_or(""), "zentu://app-open?oid=12&resetPassCode=34&username=a@b");
  const std::string text = log();
  EXPECT_NE(text.find("delivered reset-password callback: 'zentu://app-open?oid=***&resetPassCode=***&username=a@b'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("delivered callback: 'signinwithapple://callback?code=***&id_token=***&state=s'"), std::string::npos);
  // The numbers are searched for with their names, as a bare 12 or 34 could turn up in unrelated
  // text.
  for (const auto* secret : {"secret1", "secret2", "oid=12", "resetPassCode=34"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  // Shows that the capture did receive the lines; on empty output the searches above would pass
  // without proving anything.
  EXPECT_NE(out.find("[oauth_bridge] delivered callback: "), std::string::npos);
}

// Each marker stands behind a character at which masking could stop too early. `A%26CDLEAK`
// decodes to `A&CDLEAK`, and masking that decoded text by itself would give
// `resetPassCode=***&CDLEAK`.
TEST_F(OauthDispatch, NoFragmentOfASecretReachesTheLogWhateverItsEncoding) {
  // The slot holds the decoded URL, in which a blank or quote may sit inside a secret's value.
  const char* returns[] = {
      "zentu://app-open%3Foid%3D5%26resetPassCode%3DAB%2520CDLEAK",
      "zentu://app-open?oid=5&resetPassCode=AB%20CDLEAK",
      "zentu://app-open?oid=5&resetPassCode=AB%27CDLEAK",
      "zentu://app-open?oid=5&resetPassCode=AB%22CDLEAK",
      "zentu://app-open?oid=5&resetPassCode=AB%09CDLEAK",
      "zentu://app-open?oid=5%20OIDLEAK&resetPassCode=x",
      // Decoding may also open a value with a quote, or put "#" or "&" inside it.
      "zentu://app-open?oid=5&resetPassCode=%22CDLEAK%22",
      "zentu://app-open?oid=%27OIDLEAK%27&resetPassCode=x",
      "zentu://app-open?oid=5&resetPassCode=A%23CDLEAK",
      "zentu://app-open?oid=5&resetPassCode=A%26CDLEAK&username=u",
      "zentu://app-open?oid=5%26OIDLEAK%23x&resetPassCode=x",
      "zentu://app-open%3Foid%3D5%26resetPassCode%3DA%2523CDLEAK",
      "zentu://app-open?auth=1&code=B%23CDLEAK",
      "zentu://app-open?oid=5&resetPassCode=A%26x%3DCDLEAK&username=u",  // decoded, it looks like one more parameter
      "zentu://app-open?auth=1&code=B%26x%3DCDLEAK",
      "zentu://app-open?auth=1&code=%20CDLEAK",
      "signinwithapple://cb?state=s&code=%22CDLEAK%22",
      "signinwithapple://cb?state=s&code=AB%20CDLEAK",
      "signinwithapple://cb?state=s&code=AB CDLEAK",
      "zentu://app-open?auth=1&code=AB%20CDLEAK",
      "unknown://x?code=AB%20CDLEAK",
  };
  testing::internal::CaptureStdout();
  // One object takes all the URLs: later ones may replace held ones, since the test looks at the
  // accumulated output and not at the slots.
  for (const auto* url : returns) signin._dispatch_callback_url(url);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string text = log();
  for (const auto* leak : {"CDLEAK", "OIDLEAK"}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << text;
    EXPECT_EQ(out.find(leak), std::string::npos) << out;
  }
}

TEST_F(OauthDispatch, LaterDeliveryReplacesTheHeldUrlAndBothAreLogged) {
  signin._dispatch_callback_url("zentu://app-open?auth=first");
  signin._dispatch_callback_url("zentu://app-open?auth=second");
  EXPECT_EQ(signin.slots().tesla.peek().value_or(""), "zentu://app-open?auth=second");
  const std::string text = log();
  // `auth` is not a masked name, so both values can be looked for in clear.
  EXPECT_NE(text.find("auth=first"), std::string::npos);
  EXPECT_NE(text.find("auth=second"), std::string::npos);
}

TEST_F(OauthDispatch, FocusRestoresThenShowsTheFirstWindowAndLogsFailingSteps) {
  // The cast gives access to the recorded calls and the failure switch of the test window, which
  // the host returns as a general window.
  auto first = std::dynamic_pointer_cast<oauth_test::RecordingWindow>(oauth_test::test_host().create_window({}));
  auto second = std::dynamic_pointer_cast<oauth_test::RecordingWindow>(oauth_test::test_host().create_window({}));
  first->fail_restore = true;
  signin._dispatch_callback_url("zentu://app-open?auth=1");
  // The refused restore is recorded too, and "show" after it proves that a failing step does not
  // end the sequence.
  EXPECT_EQ(first->calls(), (std::vector<std::string>{"restore", "show"}));
  EXPECT_TRUE(second->calls().empty());
  EXPECT_NE(log().find("window focus step restore failed: runtime_error('restore refused')"), std::string::npos) << log();
  // An unrecognised URL touches no window.
  signin._dispatch_callback_url("hello");
  // Still the two calls of the first dispatch.
  EXPECT_EQ(first->calls().size(), 2u);
}

TEST_F(OauthDispatch, WithoutAWindowTheUrlIsStillDeliveredAndNothingIsSaidAboutFocus) {
  signin._dispatch_callback_url("signinwithapple://callback?state=1");
  EXPECT_TRUE(signin.slots().apple.event().is_set());
  // A failed step would be logged as "window focus step ...", so the bare word covers any such
  // line.
  EXPECT_EQ(log().find("focus"), std::string::npos);
}

TEST_F(OauthDispatch, LogDiagTagsThePageMessageAndMasksSecrets) {
  testsupport::TempDir data;
  fakes::FakeServices fake(data.path());
  app::api::Api api(fake.services());
  // Wraps the message in a one-element argument list, as a page call passes it; taking JSON lets
  // the same helper send text and numbers.
  const auto log_diag = [&](const nlohmann::ordered_json& msg) { return fakes::page_call(api, "log_diag", nlohmann::ordered_json::array({msg})); };
  EXPECT_TRUE(log_diag("hello").is_null());
  log_diag("token code=123 done");
  log_diag(42);
  // The messages went in through the page API, yet they arrive in the same log that sign-in writes
  // under `home`, not under `data`.
  const std::string text = log();
  EXPECT_NE(text.find("  [oauth_bridge] [frontend] hello" + eol), std::string::npos) << text;
  EXPECT_NE(text.find("[oauth_bridge] [frontend] token code=*** done" + eol), std::string::npos);
  // A message that is not text is logged as its JSON form, while the strings above appear without
  // quotes.
  EXPECT_NE(text.find("[oauth_bridge] [frontend] 42" + eol), std::string::npos);
  EXPECT_EQ(text.find("123"), std::string::npos);
}

}  // namespace
