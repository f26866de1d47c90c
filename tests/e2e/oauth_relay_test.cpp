// The relay between two real processes: this test program is the running instance, the
// oauth-peer helper is the process the system starts with a callback URL.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/signin/signin.h"
#include "unit/oauth_test_support.h"
#include "e2e/oauth/peer_process.h"
#include "unit/oauth_raw_http.h"
#include "support/test_env.h"
#include "unit/oauth_test_host.h"

namespace ob = core::signin;
using namespace oauth_test;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::write_file;

namespace {

testsupport::TempHome* g_home = nullptr;
// The port file's text as the relay wrote it, put back before each test because one test removes
// and rewrites the file.
std::string g_port;

std::filesystem::path port_file() { return g_home->data_dir() / "apple_callback.port"; }
std::string log_text() { return read_file(g_home->data_dir() / "startup.log"); }


// Stands in for the system: "opening the browser" ends with the provider's return being
// handed to a new process, which forwards it to this instance's relay. Without a return set,
// opening only reports success. Each open's forwarding ends before the next open or end().
class ReturningBrowser : public platform::browser::Browser {
 public:
  // A std::thread destroyed while still joinable ends the program, hence the join.
  ~ReturningBrowser() override { end(); }
  // The return the next opens hand over; nothing for none.
  void returning(std::optional<std::string> url) {
    end();
    return_url_ = std::move(url);
  }
  bool open(const std::string&) override {
    // Joins the previous forwarding first: assigning to a thread that is still joinable calls
    // std::terminate.
    end();
    if (!return_url_) return true;
    // The thread gets its own copy of the URL. The helper's exit status is dropped, so a failed
    // forward shows up as a wait that times out.
    peer_ = std::thread([url = *return_url_] {
      std::this_thread::sleep_for(200ms);
      run_peer({"forward", url});
    });
    return true;
  }
  void end() {
    if (peer_.joinable()) peer_.join();
  }

 private:
  std::optional<std::string> return_url_;
  std::thread peer_;
};

ReturningBrowser* g_browser = nullptr;
ob::SignIn* g_signin = nullptr;
ob::CallbackSlots& slots() { return g_signin->slots(); }

class OauthRelayE2e : public ::testing::Test {
 protected:
  // The order matters: the temporary home must exist before the relay writes its port file, the
  // sign-in object is built on the browser, and the port can be read only after the relay has
  // started.
  static void SetUpTestSuite() {
    // All kept: the relay lives for the whole process and routes into this sign-in object.
    g_home = new testsupport::TempHome();  // the helper inherits HOME and finds the port file
    g_browser = new ReturningBrowser();
    g_signin = new ob::SignIn(*g_browser);
    ob::start_callback_relay(*g_signin);
    g_port = read_file(port_file());
  }
  void SetUp() override {
    // Joins any helper still forwarding before the slots are emptied, so a late return cannot fill
    // one again.
    g_browser->returning(std::nullopt);
    oauth_test::empty_slots(slots());
    write_file(port_file(), g_port);
  }
  void TearDown() override { g_browser->end(); }
};

TEST_F(OauthRelayE2e, ASecondProcessFillsTheSlotTheRoutingRulesName) {
  // The held text shows the decoding expected for each URL. The apple one stays as sent, with %2B
  // intact; in the reset link %2541 becomes %41 and then A, two rounds giving "xAy".
  const struct {
    const char* url;
    // A member pointer names the slot that must fill; null means that none may.
    ob::CallbackSlot ob::CallbackSlots::*slot;
    const char* held;
  } cases[] = {
      {"signinwithapple://callback?code=a%2Bb&state=s", &ob::CallbackSlots::apple,
       "signinwithapple://callback?code=a%2Bb&state=s"},
      {"zentu://app-open%3Fauth%3Dzentu", &ob::CallbackSlots::tesla, "zentu://app-open?auth=zentu"},
      {"zentu://app-open?oid%3D12%26resetPassCode%3D34%26username%3Dx%2541y", &ob::CallbackSlots::reset_password,
       "zentu://app-open?oid=12&resetPassCode=34&username=xAy"},
      {"hello", nullptr, ""},
  };
  for (const auto& c : cases) {
    oauth_test::empty_slots(slots());
    // Status 0 means that the relay took the text, not that a slot was filled: "hello" is accepted
    // as well.
    EXPECT_EQ(run_peer({"forward", c.url}), 0) << c.url;
    if (c.slot) {
      EXPECT_EQ(oauth_test::held(slots().*c.slot, "<none>"), c.held) << c.url;
    } else {
      EXPECT_FALSE(oauth_test::any_slot_filled(slots()));
    }
  }
  EXPECT_NE(log_text().find("unrecognized custom-scheme callback, ignoring: 'hello'"), std::string::npos);
}

TEST_F(OauthRelayE2e, PortFileEdgeCasesInTheSecondProcess) {
  const int dead_port = unused_port();
  const struct {
    const char* name;
    // No value leaves the file out altogether; an empty string writes an empty file.
    std::optional<std::string> content;
    int status;
    std::string line;
  } cases[] = {
      {"blanks and line break", "  " + g_port + "\n", 0, ""},
      {"missing", std::nullopt, 1, "forward failed, no relay port file: system_error(2, 'No such file or directory"},
      {"empty", "", 1, "forward failed, no relay port file: invalid_argument(\"invalid port number: ''\")"},
      {"letters", "abc", 1, "forward failed, no relay port file: invalid_argument(\"invalid port number: 'abc'\")"},
      {"nothing listens", std::to_string(dead_port), 1,
       "forward to relay port " + std::to_string(dead_port) + " failed: curl_error(7, "},
  };
  for (const auto& c : cases) {
    oauth_test::empty_slots(slots());
    // Removed first, so that the case without content does not find the file of the case before.
    std::filesystem::remove(port_file());
    if (c.content) write_file(port_file(), *c.content);
    EXPECT_EQ(run_peer({"forward", "zentu://app-open?auth=1"}), c.status) << c.name;
    EXPECT_EQ(slots().tesla.event().is_set(), c.status == 0) << c.name;
    if (!c.line.empty()) {
      EXPECT_NE(log_text().find("[oauth_bridge] " + c.line), std::string::npos) << c.name;
    }
  }
}

TEST_F(OauthRelayE2e, WaitsReturnWhatASecondProcessRelays) {
  ob::SignIn& signin = *g_signin;
  {
    g_browser->returning("signinwithapple://callback?code=c9&state=s9");
    EXPECT_EQ(signin.open_apple_signin("https://apple/auth", 60),
              (ob::json{{"ok", true}, {"params", {{"code", "c9"}, {"state", "s9"}}}}));
  }
  {
    g_browser->returning("zentu://app-open?auth=linked");
    const auto opened = signin.open_tesla_signin("https://tesla/link");
    ASSERT_EQ(opened["ok"], true);
    // Opening and waiting are separate calls here, tied by the generation number, while
    // open_apple_signin does both in one.
    EXPECT_EQ(signin.wait_for_tesla_callback(60, opened["generation"].get<std::int64_t>()),
              (ob::json{{"ok", true}, {"params", {{"auth", "linked"}}}}));
  }
  {
    // A return relayed before the attempt starts is discarded by it; the refusal that follows
    // is what the wait reports.
    EXPECT_EQ(run_peer({"forward", "zentu://app-open?auth=stale"}), 0);
    g_browser->returning("zentu://app-open?auth=x&error=consent_declined");
    const auto opened = signin.open_tesla_signin("https://tesla/link");
    EXPECT_EQ(signin.wait_for_tesla_callback(60, opened["generation"].get<std::int64_t>()),
              (ob::json{{"ok", false}, {"error", "consent_declined"}}));
  }
}

TEST_F(OauthRelayE2e, ANewerTeslaAttemptSupersedesTheOldWaiterAndGetsTheRelayedReturn) {
  ob::SignIn& signin = *g_signin;
  // No return is set yet, so nothing is forwarded for the first attempt and its waiter can end
  // only by being superseded or timing out.
  const auto first = signin.open_tesla_signin("https://tesla/link")["generation"].get<std::int64_t>();
  auto old_waiter = std::async(std::launch::async, [&signin, first] { return signin.wait_for_tesla_callback(60, first); });
  // Gives the old waiter time to be inside its wait before the next attempt starts.
  std::this_thread::sleep_for(300ms);
  g_browser->returning("zentu://app-open?auth=second");
  const auto second = signin.open_tesla_signin("https://tesla/link")["generation"].get<std::int64_t>();
  EXPECT_EQ(second, first + 1);
  // 750 ms is far below the waiter's own limit of 60 s, so being ready shows that the new attempt
  // ended the wait.
  EXPECT_EQ(old_waiter.wait_for(750ms), std::future_status::ready);
  EXPECT_EQ(old_waiter.get(), (ob::json{{"ok", false}, {"error", "superseded"}}));
  EXPECT_EQ(signin.wait_for_tesla_callback(60, second), (ob::json{{"ok", true}, {"params", {{"auth", "second"}}}}));
}

TEST_F(OauthRelayE2e, ResetLinkRelayedBeforeThePageAsksIsReturnedOnce) {
  EXPECT_EQ(run_peer({"forward", "zentu://app-open?oid=1&resetPassCode=2&username=u%40x"}), 0);
  // With a wait of 0 seconds the link must already be in its slot; unlike a new Tesla attempt,
  // this wait does not discard what came earlier.
  EXPECT_EQ(g_signin->wait_for_reset_password_callback(0),
            (ob::json{{"ok", true}, {"params", {{"oid", "1"}, {"resetPassCode", "2"}, {"username", "u@x"}}}}));
  // The first wait used the link up, so the same call now finds nothing.
  EXPECT_EQ(g_signin->wait_for_reset_password_callback(0), (ob::json{{"ok", false}, {"error", "timed out"}}));
  const std::string text = log_text();
  // The values carried by the reset link must stay out of the log.
  EXPECT_EQ(text.find("resetPassCode=2"), std::string::npos);
  EXPECT_EQ(text.find("oid=1"), std::string::npos);
}

}  // namespace
