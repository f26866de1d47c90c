// The stray-callback wait over a fake URL-event source with its own clock.
#include <gtest/gtest.h>

#include "core/signin/signin.h"
#include "oauth_test_support.h"
#include "oauth_test_host.h"
#include "platform/url_events.h"
#include "support/test_env.h"

namespace ob = core::signin;

namespace {

// Each turn advances the fake clock by the turn's limit, or stops early at a scheduled URL
// event, which it delivers through the installed handler.
class FakeSource : public platform::url_events::UrlEventSource {
 public:
  // The time is on the fake clock's scale, which starts at 1000. An empty optional stands for an
  // event that carries no URL.
  struct Scheduled {
    double at;
    std::optional<std::string> url;
  };
  void ensure_application() override { application = true; }
  void install(std::function<void(const std::optional<std::string>&)> h) override {
    handler = std::move(h);
    ++installs;
  }
  double now() override { return clock; }
  void run_turn(double limit) override {
    ++turns;
    const double end = clock + limit;
    // Takes the first listed event that is due, not the earliest, so tests list events in order of
    // time. With the clock at 1000 and a limit of 0.1, an event at 1000.05 is delivered and the
    // clock stops there.
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (it->at <= end) {
        // The maximum keeps the clock from running backwards when an event's time has already
        // passed.
        clock = std::max(clock, it->at);
        // The URL is copied out because erasing destroys the entry it sits in. The handler runs
        // last, when the list is already consistent again.
        const auto url = it->url;
        events.erase(it);
        handler(url);
        return;
      }
    }
    clock = end;
  }
  std::vector<Scheduled> events;
  std::function<void(const std::optional<std::string>&)> handler;
  double clock = 1000.0;
  int turns = 0, installs = 0;
  bool application = false;
};

// Global because the forwarder is a free function with no object to record into; SetUp empties it
// so that tests do not see each other's URLs.
std::vector<std::string> g_forwarded;
// Checks that each forward is given a limit of 2 seconds, and reports failure, so the tests also
// show that the wait copes with a forward that did not succeed.
bool record_forward(const std::string& url, double timeout) {
  EXPECT_DOUBLE_EQ(timeout, 2.0);
  g_forwarded.push_back(url);
  return false;
}

class OauthUrlEvents : public ::testing::Test {
 protected:
  void SetUp() override { g_forwarded.clear(); }
  std::string log() { return oauth_test::diag_log(home); }
  oauth_test::SignInHome home;
  oauth_test::UnusedBrowser browser;
  ob::SignIn signin{browser, &oauth_test::test_host()};
};

TEST_F(OauthUrlEvents, AStrayAppleUrlEndsTheWaitAtTheNextTurnAndIsForwarded) {
  FakeSource source;
  source.events = {{1001.3, "signinwithapple://callback?code=c&state=s"}};
  ob::_wait_for_stray_callback(signin, source, 5.0, &record_forward);
  EXPECT_TRUE(source.application);
  EXPECT_EQ(source.installs, 1);
  // The clock stops at the event's own time, so the wait may use at most one more turn of 0.1
  // before it notices the filled slot.
  EXPECT_LE(source.clock, 1001.3 + 0.1);
  EXPECT_EQ(g_forwarded, std::vector<std::string>{"signinwithapple://callback?code=c&state=s"});
  EXPECT_TRUE(signin.slots().apple.peek().has_value());  // read, not taken
  const std::string text = log();
  EXPECT_NE(text.find("registered macOS Apple Event handler for signinwithapple:// and zentu://app-open"), std::string::npos);
  // The forwarded URL is complete, but the log shows the code masked while the state stays
  // readable.
  EXPECT_NE(text.find("second instance caught a stray Apple callback, forwarding: 'signinwithapple://callback?code=***&state=s'"),
            std::string::npos)
      << text;
}

TEST_F(OauthUrlEvents, EverySlotFilledInOneTurnIsForwardedAppleResetTesla) {
  // The reset link and the Apple return arrive in the same turn as the Tesla return.
  struct Batch : FakeSource {
    explicit Batch(ob::SignIn& s) : signin(s) {}
    void run_turn(double limit) override {
      // The base turn runs first and fills the Tesla slot through the handler. The arrival order
      // is thus Tesla, reset, Apple, which differs from the expected forwarding order and so
      // proves that arrival does not decide it.
      FakeSource::run_turn(limit);
      if (turns == 1) {
        signin._dispatch_callback_url("zentu://app-open?oid=9&resetPassCode=8");
        signin._dispatch_callback_url("signinwithapple://callback?state=a");
      }
    }
    ob::SignIn& signin;
  } batch(signin);
  batch.events = {{1000.05, "zentu://app-open%3Fauth%3D1"}};
  ob::_wait_for_stray_callback(signin, batch, 5.0, &record_forward);
  EXPECT_EQ(batch.turns, 1);
  // The Tesla URL came in percent-encoded and is forwarded decoded, as the slot holds it.
  EXPECT_EQ(g_forwarded, (std::vector<std::string>{"signinwithapple://callback?state=a",
                                                   "zentu://app-open?oid=9&resetPassCode=8", "zentu://app-open?auth=1"}));
  const std::string text = log();
  const auto apple = text.find("stray Apple callback"), reset = text.find("stray reset-password callback"),
             tesla = text.find("stray Tesla callback");
  // npos is the largest possible position, so a missing Apple or reset line would break the
  // ordering, and only the last position needs its own check.
  EXPECT_TRUE(apple < reset && reset < tesla && tesla != std::string::npos);
}

TEST_F(OauthUrlEvents, NothingArrivingEndsOneTurnAfterTheDeadlineAndForwardsNothing) {
  FakeSource source;
  source.events = {{1000.5, std::nullopt}, {1000.7, ""}, {1000.9, "hello"}};  // changes no slot
  ob::_wait_for_stray_callback(signin, source, 2.0, &record_forward);
  // The deadline is 1000 + 2.0. The clock must pass it by no more than one turn of 0.1, and the
  // tiny extra term absorbs rounding from adding up the turns.
  EXPECT_GT(source.clock, 1002.0);
  EXPECT_LE(source.clock, 1002.0 + 0.1 + 1e-9);
  EXPECT_TRUE(g_forwarded.empty());
  EXPECT_EQ(log().find("second instance"), std::string::npos);
  EXPECT_NE(log().find("unrecognized custom-scheme callback, ignoring: 'hello'"), std::string::npos);
  EXPECT_EQ(log().find("ignoring: ''"), std::string::npos);  // an empty direct object is no URL
}

TEST_F(OauthUrlEvents, ZeroTimeoutStillTakesOneTurnAndHandlerFaultsAreLogged) {
  FakeSource source;
  ob::_wait_for_stray_callback(signin, source, 0, &record_forward);
  EXPECT_EQ(source.turns, 1);
  // The host outlives each test, so windows left by another one are dropped first and again at the
  // end.
  oauth_test::test_host().clear();
  auto window = std::dynamic_pointer_cast<oauth_test::RecordingWindow>(oauth_test::test_host().create_window({}));
  window->fail_show = true;  // a failing focus step is logged by the dispatch, not a handler fault
  ob::_handle_url_event(signin, std::string("zentu://app-open?auth=1"));
  EXPECT_NE(log().find("window focus step show failed"), std::string::npos);
  oauth_test::test_host().clear();
}

TEST_F(OauthUrlEvents, OnThisSystemTheWaitReturnsAtOnceAndRegisteringFails) {
  const auto start = std::chrono::steady_clock::now();
  ob::wait_briefly_for_stray_callback_and_forward(signin);
  // Calls the real entry point, without a fake source, so a wait that really ran its turns would
  // show up here as lost time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_THROW(ob::register_url_scheme_handler(signin), std::runtime_error);
  EXPECT_EQ(log(), "");
}

}  // namespace
