// The Apple, Tesla and reset-link waits, fed by deliveries from other threads.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/api.h"
#include "fakes/page_calls.h"
#include "core/signin/signin.h"
#include "oauth_test_support.h"
#include "oauth_test_host.h"
#include "support/test_env.h"

namespace ob = core::signin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Answers as its mode says; a test changes the mode between attempts of one sign-in object.
class FakeBrowser : public platform::browser::Browser {
 public:
  // In fault mode the open throws, in none it returns false as if nothing could be launched, and
  // in launch it returns true.
  enum class Mode { launch, none, fault };
  bool open(const std::string& url) override {
    // The URL is recorded before the mode is looked at, so a refused or throwing open appears in
    // the list too.
    opened.push_back(url);
    if (mode == Mode::fault) throw std::runtime_error("no display");
    return mode == Mode::launch;
  }
  std::vector<std::string> opened;
  Mode mode = Mode::launch;
};


// Runs `fn` on a thread of its own after `delay`.
std::thread later(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The delay and the function are captured by copy, because the parameters are gone by the time
  // the thread wakes. The caller must join the returned thread: destroying a joinable std::thread
  // ends the whole program.
  return std::thread([delay, fn] {
    std::this_thread::sleep_for(delay);
    fn();
  });
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Members are built in the order written: the temporary home comes first so that it is in place
// before the sign-in object exists, and the browser precedes the sign-in object that is
// constructed from it.
class OauthSignin : public ::testing::Test {
 protected:
  std::string log() { return oauth_test::diag_log(home); }
  oauth_test::SignInHome home;
  FakeBrowser browser;
  ob::SignIn signin{browser};
};

const ob::json kTimedOut = {{"ok", false}, {"error", "timed out"}};

TEST_F(OauthSignin, CallbackResultRule) {
  // An error parameter turns the result into a failure that carries its value and drops the rest,
  // here the state. Text without a known parameter, empty text included, is a failure with a fixed
  // message. Values stay as they came, so a%2Bb is not decoded.
  const struct {
    const char* text;
    ob::json result;
  } cases[] = {
      {"signinwithapple://callback?error=user_cancelled_authorize&state=s", {{"ok", false}, {"error", "user_cancelled_authorize"}}},
      {"signinwithapple://callback?foo=1&bar=2", {{"ok", false}, {"error", "no params in callback"}}},
      {"", {{"ok", false}, {"error", "no params in callback"}}},
      {"#access_token=t&state=s", {{"ok", true}, {"params", {{"access_token", "t"}, {"state", "s"}}}}},
      {"?code=a%2Bb", {{"ok", true}, {"params", {{"code", "a%2Bb"}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ob::_callback_result(c.text), c.result) << c.text;
  // Keys keep the order of the callback.
  EXPECT_EQ(ob::_callback_result("?state=s&code=c").dump(), R"({"ok":true,"params":{"state":"s","code":"c"}})");
}

TEST_F(OauthSignin, ResetLinkDeliveredBeforeTheAskIsReturnedOnce) {
  EXPECT_EQ(signin.wait_for_reset_password_callback(0), kTimedOut);
  // This delivery comes while nobody waits, so the slot has to hold it until the next wait. That
  // wait takes it out, which is why the same call right afterwards times out.
  signin.deliver_reset_password_callback("zentu://app-open?oid=12&resetPassCode=34&username=xAy");
  const auto first = signin.wait_for_reset_password_callback(0);
  EXPECT_EQ(first, (ob::json{{"ok", true}, {"params", {{"oid", "12"}, {"resetPassCode", "34"}, {"username", "xAy"}}}}));
  EXPECT_EQ(signin.wait_for_reset_password_callback(0), kTimedOut);
  // A negative limit behaves like zero: one look at the slot, then the timeout result.
  EXPECT_EQ(signin.wait_for_reset_password_callback(-5), kTimedOut);
  EXPECT_EQ(signin.wait_for_reset_password_callback(-0.5), kTimedOut);
  EXPECT_EQ(log().find("timed out"), std::string::npos);  // the reset wait logs nothing
}

TEST_F(OauthSignin, OneDeliveryWakesBothWaitersOfASlotAndOnlyOneGetsIt) {
  // Each waiter waits with the page's own long limit; the one that finds the slot already taken
  // must say so at once instead of sleeping out that limit.
  const struct {
    const char* slot;
    std::function<ob::json(ob::SignIn&)> wait;
    const char* url;
    ob::json found;
    // Pointer to the slot member the case fills, so one loop can check the event of either slot on
    // whichever object it builds.
    ob::CallbackSlot ob::CallbackSlots::*filled;
  } cases[] = {
      {"reset", [](ob::SignIn& s) { return s.wait_for_reset_password_callback(600); }, "zentu://app-open?oid%3D1",
       {{"ok", true}, {"params", {{"oid", "1"}}}}, &ob::CallbackSlots::reset_password},
      {"tesla", [](ob::SignIn& s) { return s.wait_for_tesla_callback(300); }, "zentu://app-open?auth=a1",
       {{"ok", true}, {"params", {{"auth", "a1"}}}}, &ob::CallbackSlots::tesla},
      {"tesla, same generation",
       [](ob::SignIn& s) { return s.wait_for_tesla_callback(300, s.slots().tesla_generation()); },
       "zentu://app-open?auth=a2", {{"ok", true}, {"params", {{"auth", "a2"}}}}, &ob::CallbackSlots::tesla},
  };
  // The waiter that loses the race gets the same answer that empty callback text gives in
  // CallbackResultRule.
  const ob::json empty = {{"ok", false}, {"error", "no params in callback"}};
  for (const auto& c : cases) {
    // One object serves all five trials of a case, so each trial also depends on the one before
    // having left the slot empty.
    ob::SignIn fresh(browser);
    const util::Event& event = (fresh.slots().*c.filled).event();
    for (int trial = 0; trial < 5; ++trial) {
      // The async policy is required. With the default policy the call may be deferred, wait_for
      // would then never report ready, and the loop below would not end. std::ref is needed
      // because std::async copies its arguments and both waiters must share one object.
      auto a = std::async(std::launch::async, c.wait, std::ref(fresh));
      auto b = std::async(std::launch::async, c.wait, std::ref(fresh));
      // Gives both threads time to block before the URL arrives. A waiter that started only after
      // the other had taken the URL would find an untouched empty slot and wait for a new
      // delivery.
      std::this_thread::sleep_for(100ms);
      fresh._dispatch_callback_url(c.url);
      // A generous bound: a waiter left asleep would take minutes.
      const bool prompt =
          a.wait_for(20s) == std::future_status::ready && b.wait_for(20s) == std::future_status::ready;
      EXPECT_TRUE(prompt) << c.slot << ": a waiter slept on after the delivery";
      // Both waiters must finish before the test may leave, even on failure, because the
      // destructor of a future from std::async blocks until its thread is done.
      while (a.wait_for(50ms) != std::future_status::ready || b.wait_for(0s) != std::future_status::ready) {
        fresh._dispatch_callback_url(c.url);  // wakes a waiter left asleep, so that a failure ends
      }
      // After a late wake the extra deliveries may have fed both waiters, so their results prove
      // nothing and are not compared.
      if (!prompt) return;
      const auto ra = a.get(), rb = b.get();
      // Which thread wins is up to the scheduler, so both outcomes are accepted, but exactly one
      // waiter must hold the URL.
      EXPECT_TRUE((ra == c.found && rb == empty) || (ra == empty && rb == c.found)) << c.slot << ra << rb;
      // Taking the URL must also reset the event, or the next trial's waiters would wake at once
      // on an empty slot.
      EXPECT_FALSE(event.is_set()) << c.slot;
    }
  }
}

TEST_F(OauthSignin, AppleWaitsForItsReturnAndLeavesTheSlotFilled) {
  // The return has to come from another thread, since open_apple_signin blocks this one. The delay
  // puts it after the call has emptied the slot; a URL delivered earlier would be dropped, as the
  // next test shows.
  auto deliver = later(200ms, [this] { signin._dispatch_callback_url("signinwithapple://callback?code=c&id_token=i&state=s"); });
  const auto result = signin.open_apple_signin("https://appleid.example/auth?client_id=x", 30);
  deliver.join();
  EXPECT_EQ(result, (ob::json{{"ok", true}, {"params", {{"code", "c"}, {"id_token", "i"}, {"state", "s"}}}}));
  EXPECT_EQ(browser.opened, std::vector<std::string>{"https://appleid.example/auth?client_id=x"});
  // Unlike the reset and Tesla waits, the Apple wait reads the slot without taking the URL, so
  // both the event and the text remain afterwards.
  EXPECT_TRUE(signin.slots().apple.event().is_set());
  EXPECT_TRUE(signin.slots().apple.peek().has_value());
  EXPECT_NE(log().find("opening system browser for 'https://appleid.example/auth?client_id=x'"), std::string::npos);
}

TEST_F(OauthSignin, AppleNeverReturnsAnEarlierAttemptsUrlAndLogsItsTimeout) {
  // Left in the slot on purpose: each of the following calls must time out rather than answer with
  // this code.
  signin._dispatch_callback_url("signinwithapple://callback?code=old");
  EXPECT_EQ(signin.open_apple_signin("u1", 0.2), kTimedOut);
  EXPECT_EQ(signin.open_apple_signin("u2", 0), kTimedOut);
  EXPECT_EQ(signin.open_apple_signin("u3", -1), kTimedOut);
  const std::string text = log();
  // The log repeats the limit in its written form, so 0.2, 0 and -1 appear as 0.2s, 0s and -1s.
  EXPECT_NE(text.find("timed out after 0.2s waiting for the signinwithapple:// callback"), std::string::npos) << text;
  EXPECT_NE(text.find("timed out after 0s waiting for the signinwithapple:// callback"), std::string::npos);
  EXPECT_NE(text.find("timed out after -1s waiting"), std::string::npos);
}

TEST_F(OauthSignin, AppleWithoutABrowserWaitsAllTheSameAndAFaultLeavesTheCall) {
  // A browser that reports no launch does not end the attempt. The wait goes on and still picks up
  // the return 200 ms later.
  browser.mode = FakeBrowser::Mode::none;
  auto deliver = later(200ms, [this] { signin._dispatch_callback_url("signinwithapple://callback?error=e&state=s"); });
  EXPECT_EQ(signin.open_apple_signin("u", 30), (ob::json{{"ok", false}, {"error", "e"}}));
  deliver.join();
  EXPECT_NE(log().find("no browser was launched"), std::string::npos);
  browser.mode = FakeBrowser::Mode::fault;
  EXPECT_THROW(signin.open_apple_signin("u", 30), std::runtime_error);
  // The earlier return was left in the slot by the first call, so finding it empty now shows that
  // the slot is cleared before the browser is asked, even when that open throws.
  EXPECT_FALSE(signin.slots().apple.peek().has_value());
}

TEST_F(OauthSignin, TeslaReturnBeforeTheOpenIsDiscardedOneAfterItIsTaken) {
  // Arrives before the attempt starts; the wait with a zero limit below shows that opening has
  // emptied the slot.
  signin._dispatch_callback_url("zentu://app-open?auth=stale");
  const auto opened = signin.open_tesla_signin("https://tesla.example/link");
  ASSERT_TRUE(opened["ok"].get<bool>());
  // The generation ties a wait to the attempt that returned it. A later open raises the number,
  // and waits holding the old one end as superseded.
  const auto n = opened["generation"].get<std::int64_t>();
  EXPECT_EQ(signin.wait_for_tesla_callback(0, n), kTimedOut);
  signin._dispatch_callback_url("zentu://app-open?auth=fresh");
  const auto start = Clock::now();
  EXPECT_EQ(signin.wait_for_tesla_callback(300, n), (ob::json{{"ok", true}, {"params", {{"auth", "fresh"}}}}));
  // The URL is already in the slot, so the wait must return at once and not use any real part of
  // its 300 seconds.
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_FALSE(signin.slots().tesla.event().is_set());
  EXPECT_FALSE(signin.slots().tesla.peek().has_value());
  EXPECT_NE(log().find("opening system browser for Tesla linking 'https://tesla.example/link'"), std::string::npos);
}

TEST_F(OauthSignin, ANewerTeslaAttemptSupersedesOldWaitersWithinASlice) {
  // The first open gives n and the second n + 1, so a wait on n is refused straight away although
  // its limit is 300 seconds.
  const auto n = signin.open_tesla_signin("a")["generation"].get<std::int64_t>();
  EXPECT_EQ(signin.open_tesla_signin("b")["generation"].get<std::int64_t>(), n + 1);
  EXPECT_EQ(signin.wait_for_tesla_callback(300, n), (ob::json{{"ok", false}, {"error", "superseded"}}));  // before waiting

  auto old_waiter = std::async(std::launch::async, [this, n] {
    const auto r = signin.wait_for_tesla_callback(300, n + 1);
    // The end time is taken on the waiter's own thread, so a delay in this thread's get() does not
    // count against the slice.
    return std::make_pair(r, Clock::now());
  });
  // Without a generation the wait belongs to no attempt, so the third open must not end it.
  auto open_waiter = std::async(std::launch::async, [this] { return signin.wait_for_tesla_callback(30, std::nullopt); });
  std::this_thread::sleep_for(300ms);
  const auto reopened_at = Clock::now();
  // Raises the generation to n + 2, which supersedes the waiter on n + 1 without any URL being
  // delivered.
  signin.open_tesla_signin("c");
  const auto [old_result, old_done] = old_waiter.get();
  EXPECT_EQ(old_result, (ob::json{{"ok", false}, {"error", "superseded"}}));
  // One slice of 0.25 s, plus room for a loaded machine.
  EXPECT_LT(std::chrono::duration<double>(old_done - reopened_at).count(), 0.25 + 0.5);
  // Sent only after the superseded waiter has ended, so the waiter without a generation is the
  // only one left to take it.
  signin._dispatch_callback_url("zentu://app-open?auth=next");
  EXPECT_EQ(open_waiter.get(), (ob::json{{"ok", true}, {"params", {{"auth", "next"}}}}));
}

TEST_F(OauthSignin, TeslaZeroAndNegativeTimeoutsLookOnce) {
  const auto n = signin.open_tesla_signin("a")["generation"].get<std::int64_t>();
  for (const ob::Seconds& t : {ob::Seconds(0), ob::Seconds(-3), ob::Seconds(-0.1)}) {
    const auto start = Clock::now();
    EXPECT_EQ(signin.wait_for_tesla_callback(t, n), kTimedOut);
    EXPECT_LT(seconds_since(start), 0.2);
  }
  signin._dispatch_callback_url("zentu://app-open?auth=1");
  // A zero limit still returns a URL that is already there; only an empty slot gives the timeout.
  EXPECT_EQ(signin.wait_for_tesla_callback(0, n)["ok"], true);
  // A short limit still ends after its last look.
  const auto start = Clock::now();
  // 0.6 s is two slices of 0.25 s and a remainder of 0.1 s, so the last slice must be shortened
  // and the wait must not end before the full limit.
  EXPECT_EQ(signin.wait_for_tesla_callback(0.6, n), kTimedOut);
  EXPECT_GE(seconds_since(start), 0.6);
}

TEST_F(OauthSignin, TeslaBrowserFailuresStillAdvanceTheGeneration) {
  // The opens below count on from here: b is n + 1, c is n + 2 and d is n + 3, although b and c
  // both report a failure and return no generation.
  const auto n = signin.open_tesla_signin("a")["generation"].get<std::int64_t>();
  const ob::json refused = {{"ok", false}, {"error", "could not open browser"}};
  browser.mode = FakeBrowser::Mode::none;
  EXPECT_EQ(signin.open_tesla_signin("b"), refused);
  browser.mode = FakeBrowser::Mode::fault;
  EXPECT_EQ(signin.open_tesla_signin("c"), refused);
  browser.mode = FakeBrowser::Mode::launch;
  EXPECT_EQ(signin.open_tesla_signin("d")["generation"].get<std::int64_t>(), n + 3);
  EXPECT_EQ(signin.wait_for_tesla_callback(0, n + 1)["error"], "superseded");
  const std::string text = log();
  EXPECT_NE(text.find("could not open the system browser: runtime_error('no display')"), std::string::npos) << text;
  // The second search starts one character past the first hit. It must find nothing, because only
  // the thrown fault is logged with this sentence, not the open that merely returned false.
  EXPECT_EQ(text.find("could not open the system browser", text.find("could not open the system browser") + 1), std::string::npos);
}

TEST_F(OauthSignin, EachSignInObjectHasSlotsAndGenerationsOfItsOwn) {
  // Shares the browser with the fixture's object, so any state that leaked across would have to
  // come from the sign-in objects themselves.
  ob::SignIn other(browser);
  signin._dispatch_callback_url("zentu://app-open?auth=1");
  signin.deliver_reset_password_callback("zentu://app-open?oid=2");
  EXPECT_FALSE(oauth_test::any_slot_filled(other.slots()));
  EXPECT_EQ(other.wait_for_reset_password_callback(0), kTimedOut);
  // A new object gives its first open the generation 1, so both objects hand out a 1 that means
  // something only within that object.
  EXPECT_EQ(signin.open_tesla_signin("a")["generation"], 1);
  EXPECT_EQ(signin.open_tesla_signin("b")["generation"], 2);
  EXPECT_EQ(other.open_tesla_signin("c")["generation"], 1);
  EXPECT_EQ(other.wait_for_tesla_callback(0, 1), kTimedOut);  // neither superseded nor fed by the other
}

TEST_F(OauthSignin, TimeoutsFromThePageKeepTheirWrittenForm) {
  // The second argument is the default, used when the page passes null. Otherwise the number's own
  // spelling is kept, so 100.0 does not become 100, and a string is refused instead of parsed.
  EXPECT_EQ(ob::Seconds::from_json(nullptr, 180).text, "180");
  EXPECT_EQ(ob::Seconds::from_json(180, 600).text, "180");
  EXPECT_EQ(ob::Seconds::from_json(2.5, 600).text, "2.5");
  EXPECT_EQ(ob::Seconds::from_json(100.0, 600).text, "100.0");
  EXPECT_DOUBLE_EQ(ob::Seconds::from_json(-1, 600).value, -1);
  EXPECT_THROW(ob::Seconds::from_json("5", 600), std::invalid_argument);
}

}  // namespace

namespace {

TEST_F(OauthSignin, BridgeMethodsPassTheirArgumentsOn) {
  testsupport::TempDir data;
  fakes::FakeServices fake(data.path());
  // The bridge is given the fixture's own sign-in object, so URLs delivered to that object
  // directly are seen by calls made through the bridge.
  app::api::Api api(fake.services(fake.stats, signin));
  const auto call = [&](const std::string& name, const nlohmann::ordered_json& args) {
    return fakes::page_call(api, name, args);
  };
  EXPECT_EQ(call("wait_for_reset_password_callback", {0}), kTimedOut);
  signin.deliver_reset_password_callback("zentu://app-open?oid=3");
  EXPECT_EQ(call("wait_for_reset_password_callback", {0.0}), (ob::json{{"ok", true}, {"params", {{"oid", "3"}}}}));
  const auto n = signin.open_tesla_signin("x")["generation"].get<std::int64_t>();
  EXPECT_EQ(call("wait_for_tesla_callback", {0, n}), kTimedOut);
  // A whole number sent as a double still matches the generation. The string "1" does not,
  // although n is 1 here, and neither does 1.5; both count as another attempt and give superseded.
  EXPECT_EQ(call("wait_for_tesla_callback", {0, static_cast<double>(n)}), kTimedOut);
  EXPECT_EQ(call("wait_for_tesla_callback", {0, "1"})["error"], "superseded");
  EXPECT_EQ(call("wait_for_tesla_callback", {0, n + 0.5})["error"], "superseded");
  // Arguments of the wrong type leave the bridge as exceptions and not as a result with ok set to
  // false.
  EXPECT_THROW(call("open_google_signin", {5}), std::invalid_argument);
  EXPECT_THROW(call("open_apple_signin", {"u", "soon"}), std::invalid_argument);
  EXPECT_TRUE(call("log_diag", {"from the page"}).is_null());
  EXPECT_NE(log().find("[oauth_bridge] [frontend] from the page" + oauth_test::log_line_end()), std::string::npos);
}

}  // namespace
