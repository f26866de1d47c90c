// The wallet pages in a real browser: headless Chromium driven by playwright-core
// (tests/e2e/wallet/drive_page.js) with a fake wallet provider put into the page before its own
// scripts run. The attempt's opener starts the driver on the page's URL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>

#include "app/api.h"
#include "fakes/page_calls.h"
#include "core/wallet/wallet.h"
#include "fixtures/child_process.h"
#include "support/test_env.h"
#include "unit/oauth_test_support.h"
#include "unit/oauth_raw_http.h"

namespace pb = core::wallet;
using pb::json;

namespace {

// The key that connect_ok must report and that the sign cases pass as the linked wallet, so the
// fake wallet of the driver has to use the same one.
const std::string KEY = "7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV";
// Base58 of the bytes 00 00 01 02 03 ff fe 80 07 09 28..4f.
const std::string TX = "1139NYg18U9B7E1kQTiCe8EbESet9WgiPnz21wGph1A4w7UYJF9dVCgNYeCY65ridee";
// The 50 bytes of TX in hex. The driver reports transactions in this form, so a match shows that
// the page decoded the base58 exactly, including the two leading zero bytes that TX carries as its
// leading "11".
const std::string TX_HEX =
    "0000010203fffe80070928292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f";

std::filesystem::path driver_dir() { return testsupport::source_dir() / "tests" / "e2e" / "wallet"; }

// The 100 bytes the fake wallet returns as its signed transaction, in standard base64.
std::string signed_by_fake_wallet() {
  // These bytes must match what the fake wallet produces, because the sign_only case compares the
  // broadcast text with them. Byte i is (7i + 3) mod 256: byte 0 is 3, byte 36 is 255 and byte 37
  // wraps to 6.
  unsigned char bytes[100];
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
  // EVP_EncodeBlock writes four characters for every three bytes, the last group padded, and then
  // a NUL: 100 bytes give 34 groups, so 136 characters and the NUL fit in 160. The count it
  // returns leaves the NUL out.
  unsigned char out[160] = {};
  const int n = EVP_EncodeBlock(out, bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// An opener that starts the browser driver for one scenario and then reports what it saw.
class Browser {
 public:
  explicit Browser(std::string scenario) : scenario_(std::move(scenario)) {}

  // The returned function captures this object, so the Browser must outlive the wallet call it is
  // passed to. url() and opened_at() hold real values only after the function has run.
  pb::OpenUrl opener() {
    return [this](const std::string& url) {
      url_ = url;
      opened_at_ = std::chrono::steady_clock::now();
      // The child is kept in a member so that it survives the return from the opener; its report
      // is read later, after the wallet call has finished.
      child_ = std::make_unique<testsupport::ChildProcess>(
          std::vector<std::string>{"node", (driver_dir() / "drive_page.js").string(), scenario_, url});
      return true;
    };
  }
  // The driver's report: {"title", "text", "calls", "posts", "seconds"}.
  json report() {
    // Null stands both for an opener that never ran and for a driver that printed no line within
    // 90 seconds. The tests therefore assert that the report is an object before they look into
    // it.
    if (!child_) return nullptr;
    const auto line = child_->read_line(std::chrono::seconds(90));
    return line ? json::parse(*line) : json(nullptr);
  }
  const std::string& url() const { return url_; }
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  std::string scenario_;
  std::string url_;
  std::chrono::steady_clock::time_point opened_at_;
  std::unique_ptr<testsupport::ChildProcess> child_;
};

int port_of(const std::string& url) {
  const auto host_end = url.find('/', 7);
  return std::stoi(url.substr(url.rfind(':', host_end) + 1, host_end));
}

class WalletBrowser : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so a machine without the driver's
  // package gets the install hint instead of a timeout in each test.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(driver_dir() / "node_modules" / "playwright-core"))
        << "run npm ci in " << driver_dir();
  }
  testsupport::TempHome home_;
};

}  // namespace

TEST_F(WalletBrowser, ConnectPage) {
  struct Case {
    std::string scenario;
    json expected;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"connect_ok", {{"ok", true}, {"publicKey", KEY}}, "Connected. You can close this tab and return to Zentu."},
      {"connect_reject", {{"ok", false}, {"reason", "rejected"}, {"detail", "User rejected the request."}},
       "The connection was rejected. You can close this tab."},
      {"connect_error", {{"ok", false}, {"reason", "unavailable"}, {"detail", "Wallet is locked"}},
       "Phantom could not connect. You can close this tab."},
  };
  for (const auto& c : cases) {
    Browser browser(c.scenario);
    // The URL and the report exist only once this call has run the opener, so it has to come
    // before every other use of the browser object.
    const json got = pb::connect_wallet(60.0, browser.opener());
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.scenario;
    const json report = browser.report();
    ASSERT_TRUE(report.is_object()) << c.scenario;
    EXPECT_EQ(report["title"], "Connect Phantom");
    EXPECT_EQ(report["text"], c.text) << c.scenario;
    // Exactly one entry: the page may ask the wallet to connect only once, even when the wallet
    // refuses or fails.
    EXPECT_EQ(report["calls"], json::array({"connect"})) << c.scenario;
    // A negative result means that nobody accepts connections on the port any more, so the attempt
    // has closed its page server by now.
    EXPECT_TRUE(oauth_test::connect_loopback(port_of(browser.url())) < 0) << "server stopped";
  }
}

TEST_F(WalletBrowser, ConnectPageWithoutProviderGivesUpAfterAboutThreeSeconds) {
  for (const std::string scenario : {"none", "not_phantom"}) {
    Browser browser(scenario);
    const json got = pb::connect_wallet(60.0, browser.opener());
    // Counted from the start of the driver, so it includes the time Chromium needs to come up.
    // That is why it gets only a lower bound below.
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - browser.opened_at()).count();
    EXPECT_EQ(got.dump(), pb::failure("unavailable", "Phantom extension not found in the browser").dump());
    const json report = browser.report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["text"],
              "Phantom was not found in this browser. Install or enable the Phantom extension, then try again in Zentu.");
    EXPECT_EQ(report["calls"], json::array());
    // 21 looks 150 ms apart, counted from the page's load.
    EXPECT_GE(report["seconds"].get<double>(), 2.8) << scenario;
    // 21 looks have 20 gaps of 150 ms, 3.0 seconds in all. The lower bound of 2.8 leaves a little
    // slack for timers, and this upper one leaves plenty for a slow machine.
    EXPECT_LT(report["seconds"].get<double>(), 15.0) << scenario;
    EXPECT_GE(waited, 2.8);
  }
}

// The cases walk the page's chain of fallbacks: signAndSendTransaction on the provider, then the
// same through request, then signTransaction with the broadcast left to the host. Success or a
// rejection ends the chain, while other failures move on to the next step and their messages are
// joined with " | ".
TEST_F(WalletBrowser, SignPage) {
  const std::string signed_b64 = signed_by_fake_wallet();
  struct Case {
    std::string scenario;
    json expected;
    std::string text;
    // The wallet calls in order. An entry that carries the transaction shows the form the wallet
    // got: TX_HEX for decoded bytes, or TX for the base58 text that goes through request.
    json calls;
    // The texts given to the broadcast callback. Only sign_only gets that far; in the other cases
    // the callback must not run.
    std::vector<std::string> broadcasts;
  };
  const std::vector<Case> cases = {
      {"sign_other_wallet",
       {{"ok", false}, {"reason", "rejected"}, {"detail", "Phantom is connected to a different wallet than the linked one"}},
       "Phantom is connected to a different wallet than the one linked in Zentu. Switch accounts in Phantom and try again.",
       json::array({"connect"}),
       {}},
      {"sign_and_send",
       {{"ok", true}, {"signature", "5VERYLONGSIGNATURE"}},
       "Done. You can close this tab and return to Zentu.",
       json::array({"connect", "signAndSendTransaction:legacy:0:" + TX_HEX}),
       {}},
      {"sign_only",
       {{"ok", true}, {"signature", "broadcast"}},
       "Done. You can close this tab and return to Zentu.",
       json::array({"connect", "signAndSendTransaction:" + TX_HEX, "request:signAndSendTransaction:" + TX,
                    "signTransaction:" + TX_HEX}),
       {signed_b64}},
      {"sign_all_fail",
       {{"ok", false}, {"reason", "unavailable"}, {"detail", "first failed | empty result | third failed"}},
       "Phantom could not send the transaction. You can close this tab.",
       json::array({"connect", "signAndSendTransaction", "request", "signTransaction"}),
       {}},
      {"sign_reject_second",
       {{"ok", false}, {"reason", "rejected"}, {"detail", "User denied the transaction"}},
       "The transaction was rejected. You can close this tab.",
       json::array({"connect", "signAndSendTransaction", "request"}),
       {}},
  };
  for (const auto& c : cases) {
    Browser browser(c.scenario);
    std::vector<std::string> broadcasts;
    // This callback stands in for the network. Its result becomes the result of the whole call,
    // which is why sign_only expects the signature "broadcast".
    const json got = pb::sign_and_send(TX, KEY, 60.0, browser.opener(), [&](const std::string& text) -> pb::WalletResult {
      broadcasts.push_back(text);
      return {{"ok", true}, {"signature", "broadcast"}};
    });
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.scenario;
    EXPECT_EQ(broadcasts, c.broadcasts) << c.scenario;
    const json report = browser.report();
    ASSERT_TRUE(report.is_object()) << c.scenario;
    EXPECT_EQ(report["title"], "Create token account");
    EXPECT_EQ(report["text"], c.text) << c.scenario;
    EXPECT_EQ(report["calls"], c.calls) << c.scenario;
    // However many fallbacks were tried, the page reports its outcome to the host once.
    EXPECT_EQ(report["posts"].size(), 1u) << c.scenario;
  }
}

TEST_F(WalletBrowser, BridgeMethodOpensTheSystemBrowser) {
  // The system opener honours BROWSER; the driver is started detached with the URL appended.
  testsupport::ScopedEnv browser("BROWSER", "node " + (driver_dir() / "drive_page.js").string() + " connect_ok");
  // Locals are destroyed in reverse order, so the browser and the sign-in object declared before
  // the api also outlive it.
  oauth_test::UnusedBrowser unused_browser;
  core::signin::SignIn signin{unused_browser};
  app::api::Api api(app::api::system_services(signin));
  const auto call = [&](const std::string& name, const json& args) { return fakes::page_call(api, name, args); };
  // The braces make a JSON array, here [120], which holds the arguments of the call in order.
  const json got = call("connect_phantom", {120});
  EXPECT_EQ(got.dump(), json({{"ok", true}, {"publicKey", KEY}}).dump());
  // Malformed input is refused before any browser starts.
  EXPECT_EQ(call("sign_phantom_transaction", {"0OIl", KEY, 120})["detail"], "Malformed transaction");
  EXPECT_EQ(call("sign_phantom_transaction", {TX, nullptr, nullptr})["detail"], "Malformed wallet address");
  // An argument of the wrong type throws, whereas malformed wallet data comes back as a result
  // with a detail.
  EXPECT_THROW(call("connect_phantom", {"soon"}), std::invalid_argument);
}
