// Google sign-in with a real browser: BROWSER is a script that plays the provider and opens
// headless Chromium on the loopback page with the answer in the query and fragment.
#include <gtest/gtest.h>


#include <httplib.h>

#include <thread>

#include "core/signin/signin.h"
#include "fixtures/app_instance.h"
#include "unit/oauth_test_support.h"
#include "e2e/oauth/peer_process.h"
#include "support/test_env.h"
#include "unit/oauth_raw_http.h"
#include "unit/oauth_test_host.h"

namespace ob = core::signin;
using namespace oauth_test;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;

namespace {

class OauthGoogleBrowser : public ::testing::Test {
 protected:
  OauthGoogleBrowser()
      : browser_("BROWSER", testsupport::source_dir().string() + "/tests/e2e/oauth/provider.sh"),
        dom_env_("OAUTH_TEST_DOM", dom().string()) {}

  std::filesystem::path dom() const { return dir_.path() / "page.html"; }
  bool browser_invoked() const { return std::filesystem::exists(dom().string() + ".invoked"); }
  std::string log() { return oauth_test::diag_log(home_); }
  // The port of the last attempt, as its log line names it (another program may hold the
  // first port of the list on a shared machine).
  int last_port() {
    const std::string text = log(), marker = "redirect on http://127.0.0.1:";
    const auto at = text.rfind(marker);
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + marker.size(), 5));
  }
  // The page as the browser left it (after its script ran).
  std::string final_page() {
    for (int i = 0; i < 3000 && !std::filesystem::exists(dom()); ++i) std::this_thread::sleep_for(20ms);
    return std::filesystem::exists(dom()) ? testsupport::read_file(dom()) : "<no page>";
  }

  FixedPortsLock ports_lock_;
  testsupport::TempHome home_;
  testsupport::TempDir dir_;
  ScopedEnv browser_;
  ScopedEnv dom_env_;
  ob::SignIn signin_{platform::browser::system_browser()};  // the launcher that reads BROWSER
};

TEST_F(OauthGoogleBrowser, TheLandingPagePostsQueryAndFragmentBack) {
  ScopedEnv answer("OAUTH_TEST_RETURN", "?state=st1&code=4%2F0Ab#access_token=ya29.tok&id_token=eyJ");
  const auto result = signin_.open_google_signin("https://accounts.example/o/oauth2/auth?client_id=cid&response_type=code", 90);
  EXPECT_EQ(result, (ob::json{{"ok", true},
                              {"params", {{"state", "st1"}, {"code", "4%2F0Ab"}, {"access_token", "ya29.tok"}, {"id_token", "eyJ"}}}}));
  EXPECT_TRUE(port_is_free(last_port()));
  EXPECT_NE(final_page().find("Signed in. You can close this tab and return to Zentu Desktop."), std::string::npos);
  const std::string text = log();
  EXPECT_NE(text.find("Google loopback: browser reached the landing page"), std::string::npos);
  EXPECT_NE(text.find("received Google redirect on http://127.0.0.1:" + std::to_string(last_port()) + "/google"),
            std::string::npos);
  for (const char* secret : {"ya29.tok", "eyJ", "4%2F0Ab"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(OauthGoogleBrowser, AnErrorParameterIsTheRefusal) {
  ScopedEnv answer("OAUTH_TEST_RETURN", "?error=access_denied&state=st2");
  EXPECT_EQ(signin_.open_google_signin("https://accounts.example/auth?client_id=cid", 90),
            (ob::json{{"ok", false}, {"error", "access_denied"}}));
  EXPECT_TRUE(port_is_free(last_port()));
}

TEST_F(OauthGoogleBrowser, AVisitWithoutQueryOrFragmentGets413AndTheAttemptWaitsOn) {
  ScopedEnv answer("OAUTH_TEST_RETURN", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(signin_.open_google_signin("https://accounts.example/auth?client_id=cid", 12),
            (ob::json{{"ok", false}, {"error", "timed out"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 12s);
  EXPECT_NE(final_page().find("Couldn't reach Zentu Desktop. Return to the app and try again."), std::string::npos);
  EXPECT_NE(log().find("Google loopback rejected POST /google: body length 0 "), std::string::npos) << log();
  EXPECT_TRUE(port_is_free(last_port()));
}

TEST_F(OauthGoogleBrowser, PortsHeldByAnotherProgram) {
  {
    PortHolder holder({38251});
    ASSERT_TRUE(holder.ready());
    ScopedEnv answer("OAUTH_TEST_RETURN", "?code=c&state=s");
    EXPECT_EQ(signin_.open_google_signin("https://accounts.example/auth?client_id=cid", 90),
              (ob::json{{"ok", true}, {"params", {{"code", "c"}, {"state", "s"}}}}));
    const std::string text = log();
    EXPECT_NE(text.find("Google loopback port 38251 unavailable: system_error(98, "), std::string::npos);
    EXPECT_NE(text.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A41873%2Fgoogle'"), std::string::npos) << text;
    EXPECT_TRUE(port_is_free(41873));
  }
  std::filesystem::remove(dom().string() + ".invoked");
  PortHolder holder({38251, 41873, 45619});
  ASSERT_TRUE(holder.ready());
  EXPECT_EQ(signin_.open_google_signin("https://accounts.example/auth?client_id=cid", 90),
            (ob::json{{"ok", false}, {"error", "no free port"}}));
  EXPECT_FALSE(browser_invoked());
}

// A page in the user's browser can reach the relay's loopback port too; its posts name their
// origin and are refused, so no page can plant a sign-in return.
TEST(OauthRelayFromABrowser, AWebPagesPostIsRefused) {
  testsupport::TempHome home;
  static oauth_test::UnusedBrowser unused;
  static ob::SignIn signin(unused);  // kept: the relay lives for the whole process
  ob::start_callback_relay(signin);
  const std::string port = testsupport::read_file(home.data_dir() / "apple_callback.port");
  testsupport::TempDir profile;
  // The attacking page is served from another loopback port, an address browsers let reach
  // loopback services.
  httplib::Server site;
  site.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<script>fetch('http://127.0.0.1:" + port +
                        "/',{method:'POST',mode:'no-cors',body:'zentu://app-open?auth=planted'})"
                        ".then(function(){document.title='sent'})</script>",
                    "text/html");
  });
  const int site_port = site.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { site.listen_after_bind(); });
  while (!site.is_running()) std::this_thread::sleep_for(10ms);
  const std::string page = "http://127.0.0.1:" + std::to_string(site_port) + "/";
  std::vector<std::string> args = {"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=3000",
                                   "--dump-dom"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(page);
  testsupport::Launch browser(args, {}, "/dev/null");
  ASSERT_TRUE(browser.started());
  EXPECT_TRUE(browser.wait(std::chrono::minutes(2)).ended);
  site.stop();
  serving.join();
  EXPECT_FALSE(signin.slots().tesla.event().is_set());
  EXPECT_EQ(oauth_test::diag_log(home).find("planted"), std::string::npos);
  // The same text from a second process is taken.
  EXPECT_EQ(run_peer({"forward", "zentu://app-open?auth=from-peer"}), 0);
  EXPECT_TRUE(signin.slots().tesla.event().is_set());
}

}  // namespace
