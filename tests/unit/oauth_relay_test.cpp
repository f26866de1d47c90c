// The callback relay in this process and forward_callback_url against it and its port file.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <thread>

#include "core/signin/signin.h"
#include "oauth_test_support.h"
#include "oauth_raw_http.h"
#include "platform/loopback_listener.h"
#include "oauth_test_host.h"
#include "support/test_env.h"

namespace ob = core::signin;
using namespace oauth_test;
using testsupport::read_file;
using testsupport::write_file;

namespace {

oauth_test::SignInHome* g_home = nullptr;
ob::SignIn* g_signin = nullptr;
// Stays 0 until SetUpTestSuite has started the relay and read its port file. Several tests point
// the file elsewhere, so this is the lasting record of the relay's real port.
int g_port = 0;

std::filesystem::path port_file() { return g_home->data_dir() / "apple_callback.port"; }
std::string log_text() { return oauth_test::diag_log(*g_home); }
std::string relay_host() { return "127.0.0.1:" + std::to_string(g_port); }
// The same slots that the relay fills from its own side, so a test sees a routed callback here
// without asking the relay.
ob::CallbackSlots& slots() { return g_signin->slots(); }
// Searched for together with the text before it, so that a match proves the log line ends there.
// Without it, port 4000 would also match a line about 40001.
const std::string eol = oauth_test::log_line_end();



class OauthRelay : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one relay and one set of slots; SetUp puts both
  // back to a known state.
  static void SetUpTestSuite() {
    // Both kept: the relay lives for the whole process and routes into this sign-in object.
    g_home = new oauth_test::SignInHome();
    // Static, so that it lives as long as the sign-in object built on it.
    static oauth_test::UnusedBrowser browser;
    g_signin = new ob::SignIn(browser);
    // Must come before the relay starts: it shows that the folder is created by the relay and not
    // by the test setup.
    ASSERT_FALSE(std::filesystem::exists(g_home->data_dir()));
    ob::start_callback_relay(*g_signin);
    // Read straight after the start without waiting, so the relay must have written its port file
    // by the time start_callback_relay returns.
    g_port = std::stoi(read_file(port_file()));
  }
  // Tests overwrite or remove the port file and leave slots filled. Restoring both before each
  // test keeps the tests independent of their order.
  void SetUp() override {
    oauth_test::empty_slots(slots());
    write_file(port_file(), std::to_string(g_port));
  }
};

TEST_F(OauthRelay, StartingCreatesTheFolderAndWritesOnlyThePortDigits) {
  const std::string text = read_file(port_file());
  EXPECT_EQ(text, std::to_string(g_port));
  EXPECT_GT(g_port, 0);
  EXPECT_NE(log_text().find("[oauth_bridge] callback relay listening on 127.0.0.1:" + text + eol), std::string::npos);
}

TEST_F(OauthRelay, AnswersAsItsTableSaysAndDispatchesOnlyAcceptedPosts) {
  // 23 characters long, which is the Content-Length written out by hand in the cases below.
  const std::string tesla = "zentu://app-open?auth=1";
  // The padding only lengthens the auth value, so the callback remains one that is routed while
  // the body reaches the bound exactly.
  const std::string at_bound = tesla + std::string(ob::RELAY_MAX_BODY - tesla.size(), 'a');
  // Takes the length as text, so that it can be malformed or disagree with the body.
  const auto with_length = [&](const std::string& length, const std::string& body = "") {
    return "POST / HTTP/1.1\r\nHost: " + relay_host() + "\r\nContent-Length: " + length + "\r\n\r\n" + body;
  };
  const struct {
    std::string name;
    std::string request;
    int status;
    bool dispatched;
  } cases[] = {
      {"accepted", post(relay_host(), tesla), 204, true},
      {"any path", "POST /x?y HTTP/1.1\r\nHost: " + relay_host() + "\r\nContent-Length: 23\r\n\r\n" + tesla, 204, true},
      {"host localhost", post("localhost:" + std::to_string(g_port), tesla), 404, false},
      {"host other port", post("127.0.0.1:" + std::to_string(g_port + 1), tesla), 404, false},
      {"host without port", post("127.0.0.1", tesla), 404, false},
      {"no host", "POST / HTTP/1.0\r\nContent-Length: 23\r\n\r\n" + tesla, 404, false},
      {"from a web page", post(relay_host(), tesla, "Origin: https://evil.example\r\n"), 404, false},
      {"from a local page", post(relay_host(), tesla, "Origin: http://" + relay_host() + "\r\n"), 404, false},
      {"origin with a blank before its colon", post(relay_host(), tesla, "Origin :97\r\n"), 400, false},
      {"name with a control byte", post(relay_host(), tesla, "X\x01Y: 1\r\n"), 400, false},
      {"length letters", with_length("abc", tesla), 400, false},
      {"length negative", with_length("-1"), 400, false},
      {"length above bound", with_length(std::to_string(ob::RELAY_MAX_BODY + 1)), 413, false},
      {"length huge", with_length("99999999999999999999999"), 413, false},
      {"length at bound", with_length(std::to_string(ob::RELAY_MAX_BODY), at_bound), 204, true},
      {"length with blanks", with_length(" 23 ", tesla), 204, true},
      {"get", "GET / HTTP/1.1\r\nHost: " + relay_host() + "\r\n\r\n", 501, false},
      {"put", "PUT / HTTP/1.1\r\nHost: " + relay_host() + "\r\nContent-Length: 23\r\n\r\n" + tesla, 501, false},
  };
  for (const auto& c : cases) {
    // Without this, a callback accepted in an earlier case would make a refused one look
    // dispatched.
    oauth_test::empty_slots(slots());
    const std::string answer = http_exchange(g_port, c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer;
    // Checked with no wait after the exchange, so the relay must have routed the callback before
    // it closes the connection.
    EXPECT_EQ(oauth_test::any_slot_filled(slots()), c.dispatched) << c.name;
  }
  // The status line and its line break are 25 characters: 23 of text and 2 for "\r\n".
  EXPECT_EQ(http_exchange(g_port, post(relay_host(), tesla)).substr(0, 25), "HTTP/1.0 204 No Content\r\n");
}

TEST_F(OauthRelay, EveryAnswerIsOneHttp10StatusLineWithTheStandardPhrase) {
  const std::string tesla = "zentu://app-open?auth=1";
  // One case for each status the relay is seen to give: 204, 400, 404, 413 and 501. The oversized
  // request asks for an interim answer and sends no body, so it must be refused directly.
  const struct {
    std::string name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"accepted", post(relay_host(), tesla), "HTTP/1.0 204 No Content"},
      // The client's request for an interim answer gets none: the body is read when it comes.
      {"expect continue", post(relay_host(), tesla, "Expect: 100-continue\r\n"), "HTTP/1.0 204 No Content"},
      {"expect continue, too large",
       "POST / HTTP/1.1\r\nHost: " + relay_host() + "\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(ob::RELAY_MAX_BODY + 1) + "\r\n\r\n",
       "HTTP/1.0 413 Content Too Large"},
      {"length letters", "POST / HTTP/1.1\r\nHost: " + relay_host() + "\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"host localhost", post("localhost:" + std::to_string(g_port), tesla), "HTTP/1.0 404 Not Found"},
      {"get", "GET / HTTP/1.1\r\nHost: " + relay_host() + "\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    const std::string answer = http_exchange(g_port, c.request);
    EXPECT_EQ(status_line(answer), c.status_line) << c.name << ": " << answer;
    // The search starts after the answer's own first character, so only a second status line, such
    // as an interim one, can match.
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << c.name << ": " << answer;
    const auto names = header_names(answer);
    // Guards the two indexed reads below. Only the first two headers are fixed here; others may
    // follow them.
    ASSERT_GE(names.size(), 2u) << c.name << ": " << answer;
    EXPECT_EQ(names[0], "Server") << c.name;
    EXPECT_EQ(names[1], "Date") << c.name;
    EXPECT_EQ(header_value(answer, "Server"), platform::loopback_listener::SERVER_HEADER) << c.name;
    EXPECT_TRUE(is_http_date(header_value(answer, "Date"))) << c.name;
  }
}

TEST_F(OauthRelay, EmptyAndInvalidBodiesAreRoutedAsText) {
  // A missing Content-Length counts as an empty body and is answered 204, unlike on the Google
  // server, which answers 413.
  EXPECT_EQ(status_of(http_exchange(g_port, "POST / HTTP/1.1\r\nHost: " + relay_host() + "\r\n\r\n")), 204);
  // The byte FF is not valid UTF-8. The relay accepts it anyway, and the log shows it as the
  // replacement character U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(status_of(http_exchange(g_port, post(relay_host(), "hello\xFF"))), 204);
  EXPECT_EQ(status_of(http_exchange(g_port, post(relay_host(), "hello"))), 204);
  const std::string text = log_text();
  EXPECT_NE(text.find("unrecognized custom-scheme callback, ignoring: ''" + eol), std::string::npos);
  EXPECT_NE(text.find("unrecognized custom-scheme callback, ignoring: 'hello\xEF\xBF\xBD'" + eol), std::string::npos);
  EXPECT_NE(text.find("unrecognized custom-scheme callback, ignoring: 'hello'" + eol), std::string::npos);
}

TEST_F(OauthRelay, ForwardFillsTheSlotsThroughThePortFile) {
  EXPECT_TRUE(ob::forward_callback_url("signinwithapple://callback?code=c1&state=s"));
  EXPECT_EQ(oauth_test::held(slots().apple), "signinwithapple://callback?code=c1&state=s");
  // The surrounding blank and line break must be ignored when the port is read.
  write_file(port_file(), " " + std::to_string(g_port) + "\n");
  // The query arrives percent-encoded, and the slot ends up with the decoded form: %3F becomes
  // '?', %3D '=' and %26 '&'.
  EXPECT_TRUE(ob::forward_callback_url("zentu://app-open%3Foid%3D5%26resetPassCode%3D6"));
  EXPECT_EQ(oauth_test::held(slots().reset_password), "zentu://app-open?oid=5&resetPassCode=6");
}

TEST_F(OauthRelay, ForwardBypassesEveryProxy) {
  // Each proxy variable names a port other than the relay's, so a request that followed one would
  // not arrive. no_proxy is overridden too, so that an exemption set on the machine cannot account
  // for the success.
  testsupport::ScopedEnv a("http_proxy", "http://127.0.0.1:9"), b("HTTP_PROXY", "http://127.0.0.1:9"),
      c("ALL_PROXY", "http://127.0.0.1:9"), d("all_proxy", "http://127.0.0.1:9"), e("no_proxy", "");
  EXPECT_TRUE(ob::forward_callback_url("zentu://app-open?auth=via-no-proxy"));
  EXPECT_TRUE(slots().tesla.event().is_set());
}

TEST_F(OauthRelay, ForwardSendsTheDocumentedRequest) {
  // A one-shot listener stands in for the relay and records what arrives.
  const Socket listener = listen_loopback(0);
  ASSERT_NE(listener, kNoSocket);
  const int port = local_port(listener);
  std::string request;
  // The forward call blocks until it is answered, so the peer has to accept and reply on another
  // thread.
  std::thread peer([&] {
    const Socket conn = testsupport::loopback::accept_connection(listener);
    // Reads until the blank line and 9 body bytes have come, as they may arrive in separate
    // pieces. The npos test goes first because adding 13 to npos would wrap round to a small
    // number and end the loop early.
    while (request.find("\r\n\r\n") == std::string::npos || request.size() < request.find("\r\n\r\n") + 4 + 9) {
      char buf[1024];
      const auto n = testsupport::loopback::receive(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.0 204 No Content\r\n\r\n";
    send_text(conn, answer);
    close_socket(conn);
  });
  write_file(port_file(), std::to_string(port));
  EXPECT_TRUE(ob::forward_callback_url("x?code=\xC3\xA9"));
  // The peer thread writes request, so it may be read only after the join.
  peer.join();
  close_socket(listener);
  EXPECT_EQ(request.substr(0, 16), "POST / HTTP/1.1\r");
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Length: 9\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos);
  // Seven ASCII characters and the two bytes of the accented letter make the declared 9. They are
  // sent raw, not percent-encoded, despite the form content type.
  EXPECT_EQ(request.substr(request.size() - 9), "x?code=\xC3\xA9");
}

TEST_F(OauthRelay, PortFileProblemsAreLoggedAndReportFalse) {
  const struct {
    const char* name;
    std::optional<std::string> content;
    const char* line;
  } cases[] = {
      {"missing", std::nullopt, "forward failed, no relay port file: system_error(2, "},
      {"empty", "", "forward failed, no relay port file: invalid_argument(\"invalid port number: ''\")"},
      {"letters", "abc", "forward failed, no relay port file: invalid_argument("},
      {"blank only", " \n", "forward failed, no relay port file: invalid_argument("},
      {"out of range", "99999", "forward to relay port 99999 failed: invalid_argument('port out of range 0-65535')"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(port_file());
    if (c.content) write_file(port_file(), *c.content);
    EXPECT_FALSE(ob::forward_callback_url("zentu://app-open?auth=1")) << c.name;
    EXPECT_NE(log_text().find(std::string("[oauth_bridge] ") + c.line), std::string::npos) << c.name;
  }
  EXPECT_FALSE(oauth_test::any_slot_filled(slots()));
}

#ifndef _WIN32  // FIFOs and symbolic links made by the test: Linux only
// Something other than our own file at the port file's path: neither the forwarding launch nor
// the starting instance waits on it, reads or writes through it, or replaces it.
TEST_F(OauthRelay, AFifoOrLinkAtThePortFileIsRefusedWithoutWaiting) {
  const std::filesystem::path target = g_home->data_dir() / "elsewhere.port";
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path& at, const std::filesystem::path& target);
    const char* line;
  } cases[] = {
      {"fifo", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "forward failed, no relay port file: system_error(1, 'not a regular file')"},
      {"link to a live port", [](const auto& at, const auto& to) { std::filesystem::create_symlink(to, at); },
       "forward failed, no relay port file: system_error(40, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, std::to_string(g_port));
    std::filesystem::remove(port_file());
    c.make(port_file(), target);
    bool forwarded = true;
    EXPECT_TRUE(testsupport::returns_despite_fifo(
        port_file(), [&] { forwarded = ob::forward_callback_url("zentu://app-open?auth=1"); }));
    EXPECT_FALSE(forwarded);
    EXPECT_NE(log_text().find(std::string("[oauth_bridge] ") + c.line), std::string::npos) << log_text();
    EXPECT_FALSE(oauth_test::any_slot_filled(slots()));

    const auto before = std::filesystem::symlink_status(port_file()).type();
    bool threw = false;
    EXPECT_TRUE(testsupport::returns_despite_fifo(port_file(), [&] {
      try {
        ob::start_callback_relay(*g_signin);
      } catch (const std::system_error&) {
        threw = true;
      }
    }));
    EXPECT_TRUE(threw);
    EXPECT_EQ(std::filesystem::symlink_status(port_file()).type(), before);
    EXPECT_EQ(read_file(target), std::to_string(g_port));
  }
  std::filesystem::remove(port_file());
}
#endif

TEST_F(OauthRelay, PortWhereNothingListensIsLoggedWithThePort) {
  // The port is bound and closed again, so connecting to it is refused, which libcurl reports as
  // error 7.
  const int free_port = unused_port();
  write_file(port_file(), std::to_string(free_port));
  EXPECT_FALSE(ob::forward_callback_url("zentu://app-open?auth=1"));
  EXPECT_NE(log_text().find("forward to relay port " + std::to_string(free_port) + " failed: curl_error(7, "),
            std::string::npos)
      << log_text();
}

TEST_F(OauthRelay, AStalledOrTricklingClientDoesNotHoldTheRelay) {
  const Socket stalled = connect_loopback(g_port);
  // Breaks off inside a header name, so the relay is left waiting for the rest of the request.
  const std::string half = "POST / HTTP/1.1\r\nHost: " + relay_host() + "\r\nContent-Len";
  send_text(stalled, half);
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const Socket s = connect_loopback(g_port);
    const std::string request = post(relay_host(), "zentu://app-open?auth=trickled");
    // At one byte every 400 ms, the request of more than 100 bytes would take over 40 s. Each byte
    // arrives soon after the last, so a limit on single reads would never trigger; only a limit on
    // the whole connection can end it.
    for (std::size_t i = 0; i < request.size() && !stop; ++i) {
      send_text(s, request.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    close_socket(s);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ob::forward_callback_url("zentu://app-open?auth=after-stall", 30.0));
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the join, which would otherwise wait for the trickler to send its whole request.
  stop = true;
  trickler.join();
  close_socket(stalled);
  // The forwarded callback must be the one in the slot, not the trickled one, which is cut off
  // before it is complete.
  EXPECT_EQ(oauth_test::held(slots().tesla), "zentu://app-open?auth=after-stall");
  // Each of the two holds the relay for at most its per-connection limit of a few seconds.
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
