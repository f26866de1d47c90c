// Google sign-in's loopback server, spoken to with raw requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <map>
#include <thread>

#include "core/signin/signin.h"
#include "oauth_test_support.h"
#include "oauth_raw_http.h"
#include "platform/loopback_listener.h"
#include "support/test_env.h"

namespace ob = core::signin;
using namespace oauth_test;
using namespace std::chrono_literals;

namespace {

// Hands the opened URL to the test and answers as told.
class SignalBrowser : public platform::browser::Browser {
 public:
  // By default the browser reports a successful launch. Passing (false) makes open() report that
  // nothing was launched, and (true, true) makes it throw.
  explicit SignalBrowser(bool launched = true, bool fault = false) : launched_(launched), fault_(fault) {}
  bool open(const std::string& url) override {
    // The URL is published before the fault is thrown, so a test can still read the port after a
    // failed open. A promise takes one value only, so a SignalBrowser serves a single sign-in
    // attempt.
    url_.set_value(url);
    if (fault_) throw std::runtime_error("browser exploded");
    return launched_;
  }
  // Blocks until open() has run, which is how a test learns that the server has chosen its port.
  // It can be called repeatedly because the future is shared, but it never returns if open() is
  // never called; use was_opened() there.
  std::string opened() { return future_.get(); }
  bool was_opened() { return future_.wait_for(0s) == std::future_status::ready; }

 private:
  std::promise<std::string> url_;
  // Initialised from url_, so it must stay declared after it: members are built in declaration
  // order.
  std::shared_future<std::string> future_ = url_.get_future().share();
  bool launched_, fault_;
};

// A listening socket held on a fixed port for the test's life.
class HeldPort {
 public:
  // A failed bind does not throw; it leaves kNoSocket, so a test has to check held() before
  // relying on the port being taken.
  explicit HeldPort(int port) : socket_(listen_loopback(port)) {}
  ~HeldPort() {
    if (held()) close_socket(socket_);
  }
  bool held() const { return socket_ != kNoSocket; }

 private:
  Socket socket_;
};

// Reads the five characters after the encoded redirect address, so "...127.0.0.1%3A38251%2Fgoogle"
// gives 38251. Each port in the fixed list has five digits. A URL without the marker gives 0.
int port_of(const std::string& opened_url) {
  const std::string marker = "&redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  const auto at = opened_url.find(marker);
  return at == std::string::npos ? 0 : std::stoi(opened_url.substr(at + marker.size(), 5));
}

// Origin and Content-Length are left out entirely when they are nullopt. The length is free text,
// independent of the body, so that a case can declare "abc", "-1" or a size it never sends.
std::string request(const std::string& method, const std::string& target, const std::string& host,
                    const std::optional<std::string>& origin, const std::optional<std::string>& length,
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (origin) r += "Origin: " + *origin + "\r\n";
  if (length) r += "Content-Length: " + *length + "\r\n";
  return r + "Connection: close\r\n\r\n" + body;
}

// Matches the name exactly, including case. The 4 skips the leading line break and the ": " after
// the name, so for "Date" the value starts 8 characters past the match.
std::string header_of(const std::string& answer, const std::string& name) {
  const auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const auto start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

class OauthGoogle : public ::testing::Test {
 protected:
  std::string log() { return oauth_test::diag_log(home); }
  // Declared before home, so the lock is taken before anything else in the fixture and released
  // last. Without it, two test programs running at once could take each other's fixed ports.
  FixedPortsLock ports_lock;
  oauth_test::SignInHome home;
};

TEST_F(OauthGoogle, ServesThePageChecksEveryRequestAndTakesTheFirstPost) {
  SignalBrowser browser;
  // open_google_signin blocks until the attempt ends, so it runs on its own thread while this one
  // plays the browser. The future's destructor waits for that thread, so a failed ASSERT below can
  // take up to the 60 s timeout to return.
  auto attempt = std::async(std::launch::async, [&] {
    return ob::SignIn(browser).open_google_signin("https://accounts.example/o/auth?client_id=c&response_type=code", 60);
  });
  const std::string opened = browser.opened();
  // The redirect address is appended to the caller's URL, whose own query must come through
  // unchanged.
  EXPECT_EQ(opened.substr(0, opened.find("&redirect_uri=")), "https://accounts.example/o/auth?client_id=c&response_type=code");
  // The first free port of the list (38251 unless another program holds it).
  const int port = port_of(opened);
  // An assertion rather than an expectation, as every request below needs a real port.
  ASSERT_TRUE(port == 38251 || port == 41873 || port == 45619) << opened;
  const std::string p = std::to_string(port);
  EXPECT_EQ(opened.substr(opened.find("&redirect_uri=")), "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + p + "%2Fgoogle");
  const std::string host = "127.0.0.1:" + p, origin = "http://127.0.0.1:" + p;

  // A GET may carry a query and still gets the page, whereas a POST with a query is refused in the
  // table below. The code in this query must not end the attempt either.
  const std::string page = http_exchange(port, request("GET", "/google?code=x#y", host, std::nullopt, std::nullopt));
  EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(header_of(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_of(page, "Content-Length"), std::to_string(ob::GOOGLE_PAGE.size()));
  EXPECT_EQ(header_of(page, "Cache-Control"), "no-store");
  EXPECT_EQ(page.substr(page.find("\r\n\r\n") + 4), ob::GOOGLE_PAGE);
  // The exact header list, in order. The error answers and the final 204 are held to the same
  // list.
  const std::vector<std::string> head = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"};
  EXPECT_EQ(header_names(page), head) << page.substr(0, page.find("\r\n\r\n"));
  EXPECT_EQ(header_of(page, "Server"), platform::loopback_listener::SERVER_HEADER);
  EXPECT_TRUE(is_http_date(header_of(page, "Date"))) << header_of(page, "Date");
  const std::map<int, std::string> phrases = {{204, "No Content"}, {400, "Bad Request"}, {404, "Not Found"},
                                              {413, "Content Too Large"}, {501, "Not Implemented"}};
  // Built by hand because request() has no way to add Expect. Only the headers are sent: the
  // declared 8193 is one above the bound, so the refusal has to come without waiting for a body.
  const std::string expect_continue_too_large = "POST /google HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                                                "\r\nExpect: 100-continue\r\nContent-Length: 8193\r\n\r\n";

  // Each request here must be refused and leave the attempt running. A body length outside 1 to
  // 8192, or none at all, gives 413, while one that is not a number gives 400. The log shows the
  // path without its query, as in "post with query". An empty log_line only skips the log check
  // for that case.
  const struct {
    std::string name;
    std::string request;
    int status;
    std::string log_line;  // "" for none
  } cases[] = {
      {"favicon", request("GET", "/favicon.ico", host, std::nullopt, std::nullopt), 404, ""},
      {"get root", request("GET", "/", host, std::nullopt, std::nullopt), 404,
       "Google loopback rejected GET /: unexpected host or path (Host='" + host + "', Origin=None)"},
      {"get localhost", request("GET", "/google", "localhost:" + p, std::nullopt, std::nullopt), 404,
       "Google loopback rejected GET /google: unexpected host or path (Host='localhost:" + p + "', Origin=None)"},
      {"get escaped path", request("GET", "/%67oogle", host, std::nullopt, std::nullopt), 404,
       "rejected GET /%67oogle: unexpected host or path"},
      {"post with query", request("POST", "/google?a=1", host, origin, "8", "?code=ab"), 404,
       "Google loopback rejected POST /google: unexpected host, origin or path (Host='" + host + "', Origin='" +
           origin + "')"},
      {"post without origin", request("POST", "/google", host, std::nullopt, "8", "?code=ab"), 404,
       "rejected POST /google: unexpected host, origin or path (Host='" + host + "', Origin=None)"},
      {"post foreign origin", request("POST", "/google", host, "http://localhost:" + p, "8", "?code=ab"), 404, ""},
      {"post wrong host", request("POST", "/google", "127.0.0.1:1", origin, "8", "?code=ab"), 404, ""},
      {"length letters", request("POST", "/google", host, origin, "abc", "?code=ab"), 400,
       "rejected POST /google: bad Content-Length"},
      {"length zero", request("POST", "/google", host, origin, "0"), 413, "rejected POST /google: body length 0 "},
      {"length negative", request("POST", "/google", host, origin, "-1"), 413, "rejected POST /google: body length -1 "},
      {"length missing", request("POST", "/google", host, origin, std::nullopt), 413, ""},
      {"length above bound", request("POST", "/google", host, origin, "8193"), 413, "body length 8193 "},
      {"expect continue, length above bound", expect_continue_too_large, 413, ""},
      {"head", request("HEAD", "/google", host, std::nullopt, std::nullopt), 501, ""},
  };
  for (const auto& c : cases) {
    const std::string answer = http_exchange(port, c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer;
    EXPECT_EQ(status_line(answer), "HTTP/1.0 " + std::to_string(c.status) + " " + phrases.at(c.status)) << c.name;
    // Searching from index 1 skips the answer's own status line; a second one would mean that an
    // interim "100 Continue" had been sent first.
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << c.name << ": " << answer;
    // The 501 for HEAD is held only to its status line, not to the header list or Cache-Control.
    if (c.status != 501) {
      EXPECT_EQ(header_of(answer, "Cache-Control"), "no-store") << c.name;
      EXPECT_EQ(header_names(answer), head) << c.name << ": " << answer;
    }
    if (!c.log_line.empty()) {
      EXPECT_NE(log().find(c.log_line), std::string::npos) << c.name << "\n" << log();
    }
  }
  // A request for the icon is refused silently, unlike the other refused GETs in the table.
  EXPECT_EQ(log().find("favicon"), std::string::npos);
  EXPECT_NE(log().find("Google loopback: browser reached the landing page"), std::string::npos);
  EXPECT_EQ(attempt.wait_for(0s), std::future_status::timeout);  // nothing so far ended the attempt

  // These 22 characters are padded with 8170 'p' to exactly 8192, the largest body accepted. The
  // padding follows the '#', so it must not show up in the parameters when a query is present.
  std::string body = "?code=4%2F0A&state=s1#";
  body += std::string(ob::GOOGLE_MAX_BODY - body.size(), 'p');
  // Sent as a client that asks for an interim answer: it gets none, only the final one.
  const std::string accepted = http_exchange(
      port, "POST /google HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                "\r\nExpect: 100-continue\r\nContent-Length: 8192\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(status_line(accepted), "HTTP/1.0 204 No Content") << accepted;
  EXPECT_EQ(accepted.find("HTTP/1.", 1), std::string::npos) << accepted;
  EXPECT_EQ(header_names(accepted), head) << accepted;
  // Returns well before the 60 s timeout because the accepted POST ends the attempt. The code is
  // still "4%2F0A" in the result: values are passed on without percent-decoding.
  const auto result = attempt.get();
  EXPECT_EQ(result, (ob::json{{"ok", true}, {"params", {{"code", "4%2F0A"}, {"state", "s1"}}}}));
  EXPECT_NE(log().find("received Google redirect on http://" + host + "/google"), std::string::npos);
  // Checked only after get(), since the server must be stopped by the time the call returns.
  EXPECT_TRUE(port_is_free(port));
}

TEST_F(OauthGoogle, RefusalAndFragmentAnswersAndTheFirstPostWins) {
  // An error parameter becomes the error text, a fragment is read when there is no query, and a
  // body with none of the expected parameters, such as "?foo=1", still ends the attempt with an
  // error. An empty second means that the other connection sends nothing.
  const struct {
    std::string first, second;
    ob::json result;
  } cases[] = {
      {"?error=access_denied&state=s", "?code=late", {{"ok", false}, {"error", "access_denied"}}},
      {"#access_token=tok&state=s", "?error=late", {{"ok", true}, {"params", {{"access_token", "tok"}, {"state", "s"}}}}},
      {"?foo=1", "", {{"ok", false}, {"error", "no params in callback"}}},
  };
  for (const auto& c : cases) {
    SignalBrowser browser;
    std::string second_answer;
    auto attempt =
        std::async(std::launch::async, [&] { return ob::SignIn(browser).open_google_signin("https://g/auth?x=1", 60); });
    const int port = port_of(browser.opened());
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Two posts on two connections: the first is the result, and both are answered before the
    // server stops; a connection that sent nothing is closed without an answer.
    const Socket first = connect_loopback(port);
    const std::string r1 = request("POST", "/google", host, "http://" + host, std::to_string(c.first.size()), c.first);
    send_text(first, r1);
    // Opened before the first answer is read, so that it is already pending when the first post
    // ends the attempt. Connecting in this order also fixes which post counts as the first.
    const Socket second = connect_loopback(port);
    if (!c.second.empty()) {
      const std::string r2 = request("POST", "/google", host, "http://" + host, std::to_string(c.second.size()), c.second);
      send_text(second, r2);
    }
    EXPECT_EQ(status_of(read_all(first)), 204);
    // A connection closed without an answer reads as an empty string, for which status_of gives 0.
    EXPECT_EQ(status_of(read_all(second)), c.second.empty() ? 0 : 204) << c.second;
    // The late post got its 204 too, but must not have replaced the first result.
    EXPECT_EQ(attempt.get(), c.result) << c.first;
    close_socket(first);
    close_socket(second);
    EXPECT_TRUE(port_is_free(port));
  }
}

TEST_F(OauthGoogle, TakenPortsAreSkippedAndAllTakenOpensNoBrowser) {
  {
    // The inner scope releases this port at its end; otherwise the second half of the test could
    // not bind it again.
    HeldPort p1(38251);
    ASSERT_TRUE(p1.held());
    SignalBrowser browser;
    // With a timeout of 0 the call returns by itself, so no second thread is needed. The browser
    // has been opened by then, and opened() below does not block.
    const auto result = ob::SignIn(browser).open_google_signin("https://g/auth?x=1", 0);
    EXPECT_EQ(result, (ob::json{{"ok", false}, {"error", "timed out"}}));
    EXPECT_EQ(port_of(browser.opened()), 41873);
    // Winsock's error comes as its errno counterpart, with the same wording everywhere.
    EXPECT_NE(log().find("Google loopback port 38251 unavailable: system_error(" + std::to_string(EADDRINUSE) +
                         ", 'Address already in use')"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("timed out after 0s waiting for the Google redirect on http://127.0.0.1:41873/google"),
              std::string::npos);
    EXPECT_TRUE(port_is_free(41873));
  }
  HeldPort p1(38251), p2(41873), p3(45619);
  ASSERT_TRUE(p1.held() && p2.held() && p3.held());
  SignalBrowser browser;
  // Returns at once despite the 60 s timeout, because without a port there is nothing to wait for.
  EXPECT_EQ(ob::SignIn(browser).open_google_signin("https://g/auth?x=1", 60),
            (ob::json{{"ok", false}, {"error", "no free port"}}));
  // opened() would block forever here, as no URL is ever handed over.
  EXPECT_FALSE(browser.was_opened());
  EXPECT_NE(log().find("no free Google loopback port among (38251, 41873, 45619)"), std::string::npos);
}

TEST_F(OauthGoogle, EveryWayOutStopsTheServerAndFreesThePort) {
  {
    SignalBrowser fault(true, true);
    // The browser's exception passes through to the caller, and the server must be stopped on that
    // path as well.
    EXPECT_THROW(ob::SignIn(fault).open_google_signin("https://g/auth?x=1", 60), std::runtime_error);
    EXPECT_TRUE(port_is_free(port_of(fault.opened())));
  }
  {
    // A browser that fails to launch does not end the attempt: the server goes on listening until
    // the 0.3 s run out, and the failure is only logged.
    SignalBrowser none(false);
    EXPECT_EQ(ob::SignIn(none).open_google_signin("https://g/auth?x=1", 0.3)["error"], "timed out");
    EXPECT_NE(log().find("no browser was launched"), std::string::npos);
    EXPECT_NE(log().find("timed out after 0.3s waiting"), std::string::npos);
    EXPECT_TRUE(port_is_free(port_of(none.opened())));
  }
  {
    // A client that connects and never sends holds the one-connection server only until its
    // read limit, so the stop completes.
    SignalBrowser browser;
    Socket stalled = kNoSocket;
    auto attempt =
        std::async(std::launch::async, [&] { return ob::SignIn(browser).open_google_signin("https://g/auth?x=1", 0.5); });
    const int port = port_of(browser.opened());
    // Connected only once the browser has the URL, as the port is not known before that.
    stalled = connect_loopback(port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt.get()["error"], "timed out");
    // Far above the 0.5 s timeout, to leave room for the read limit, yet it still catches a stop
    // that hangs on the silent client.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // Closed only after the attempt has ended; closing it sooner would free the server early and
    // test nothing.
    close_socket(stalled);
    EXPECT_TRUE(port_is_free(port));
  }
}

}  // namespace
