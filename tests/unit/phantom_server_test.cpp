// The per-attempt page server, spoken to with raw HTTP: which requests end the attempt, which
// are refused and leave it waiting, and that the server is gone when the call returns.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/wallet/wallet.h"
#include "platform/loopback_listener.h"
#include "unit/oauth_raw_http.h"

namespace pb = core::wallet;
using pb::json;
using oauth_test::http_exchange;
using oauth_test::status_of;

namespace {

// An attempt being served by _run on a thread of its own; the opener records the page URL.
class Served {
 public:
  // Returns only once the opener has received the URL, so a test can send requests as soon as the
  // object exists. The promise sits in a shared_ptr because a promise cannot be copied into the
  // lambdas.
  explicit Served(const std::string& kind = "connect", double timeout = 120, std::string tx = "", std::string key = "")
      : attempt_(std::make_shared<pb::Attempt>(kind, std::move(tx), std::move(key))) {
    auto opened = std::make_shared<std::promise<std::string>>();
    std::future<std::string> url = opened->get_future();
    // std::launch::async is needed: a deferred task would first run in result(), and the wait for
    // the URL below would never end. The task holds its own pointer to the attempt, so it does not
    // depend on this object's members.
    result_ = std::async(std::launch::async, [attempt = attempt_, timeout, opened] {
      return pb::_run(attempt, timeout, [opened](const std::string& u) {
        opened->set_value(u);
        return true;
      });
    });
    url_ = url.get();
    port_ = std::stoi(attempt_->host.substr(attempt_->host.find(':') + 1));
  }

  pb::Attempt& attempt() { return *attempt_; }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  std::string host() const { return attempt_->host; }
  std::string page_path() const { return "/" + attempt_->kind + "/" + attempt_->nonce; }
  std::string result_path() const { return "/result/" + attempt_->nonce; }
  // Blocks until _run has returned, and rethrows what it threw. It can be called only once, since
  // get() empties the future.
  json result() { return result_.get(); }

  std::string get(const std::string& target, const std::string& host) const {
    return http_exchange(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  }
  // length_header is a whole header line with its CR LF, or empty for none, so a test can send a
  // missing, false or malformed length.
  std::string post(const std::string& target, const std::string& body, const std::string& length_header) const {
    return http_exchange(port_, "POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + length_header +
                                    "Content-Type: application/json\r\nConnection: close\r\n\r\n" + body);
  }
  std::string post(const std::string& body) const {
    return post(result_path(), body, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  }

 private:
  std::shared_ptr<pb::Attempt> attempt_;
  // The destructor of a future from std::async waits for its task. A test that leaves without
  // calling result() therefore stays until the attempt ends, by default up to 120 seconds.
  std::future<json> result_;
  std::string url_;
  int port_ = 0;
};

// Finds the first header of that name, with its case as written. The 4 skips the CR LF before the
// name and the colon and space after it. A missing header gives "<absent>", which cannot be
// mistaken for an empty value.
std::string header(const std::string& answer, const std::string& name) {
  const auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  const auto start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Each header once, as the browser insists for Content-Length.
int count_of(const std::string& answer, const std::string& name) {
  // Only the head is searched, so page text that looks like a header is not counted.
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  int n = 0;
  for (auto at = head.find("\r\n" + name + ":"); at != std::string::npos; at = head.find("\r\n" + name + ":", at + 1)) ++n;
  return n;
}

// True when nothing accepts connections on the port any more. A connection that does succeed is
// closed again at once.
bool refused(int port) {
  const oauth_test::Socket s = oauth_test::connect_loopback(port);
  if (s == oauth_test::kNoSocket) return true;
  oauth_test::close_socket(s);
  return false;
}

}  // namespace

TEST(PhantomServer, ServesThePageAndTakesTheAnswer) {
  Served served;
  EXPECT_EQ(served.url(), "http://" + served.host() + served.page_path());
  EXPECT_EQ(served.host().rfind("127.0.0.1:", 0), 0u);

  const std::string page = served.get(served.page_path(), served.host());
  EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");
  EXPECT_EQ(header(page, "Content-Length"), std::to_string(body_of(page).size()));
  for (const char* name : {"Content-Type", "Content-Length", "Cache-Control", "Date", "Server"}) {
    EXPECT_EQ(count_of(page, name), 1) << name;
  }
  // Browsers ask for an icon on their own, so this 404 must not end the attempt; the answer posted
  // further down is still taken.
  const std::string missing = served.get("/favicon.ico", served.host());
  EXPECT_EQ(missing.substr(0, missing.find("\r\n")), "HTTP/1.0 404 Not Found");
  for (const char* name : {"Content-Type", "Content-Length", "Cache-Control"}) {
    EXPECT_EQ(count_of(missing, name), 1) << name;
  }
  EXPECT_EQ(header(missing, "Content-Length"), "0");
  EXPECT_EQ(body_of(page), pb::_fill_page(served.attempt()));
  // The same answer but for its Date line, which may fall in the next second.
  const auto without_date = [](std::string answer) {
    const auto at = answer.find("Date: ");
    // The 2 takes the line's own CR LF along; left behind, it would form an empty line and end the
    // head early.
    if (at != std::string::npos) answer.erase(at, answer.find("\r\n", at) + 2 - at);
    return answer;
  };
  EXPECT_EQ(without_date(served.get(served.page_path(), served.host())), without_date(page))
      << "a reload serves the same page";

  const std::string answer = served.post(R"({"publicKey": "7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV"})");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 204 No Content");
  EXPECT_EQ(header(answer, "Content-Length"), "0");
  EXPECT_EQ(header(answer, "Content-Type"), "text/plain");
  EXPECT_EQ(header(answer, "Cache-Control"), "no-store");
  EXPECT_EQ(count_of(answer, "Content-Length"), 1);

  // The port is checked only after result() has returned, because until then the server may still
  // be listening.
  const json result = served.result();
  EXPECT_EQ(result.dump(), R"({"ok":true,"publicKey":"7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV"})");
  EXPECT_TRUE(refused(served.port()));
  EXPECT_TRUE(oauth_test::port_is_free(served.port()));
}

// One attempt receives all the bad requests in turn and must still take a good answer at the end,
// so a request that wrongly ended it would make the later checks fail.
TEST(PhantomServer, RefusedRequestsLeaveTheAttemptWaiting) {
  Served served("connect");
  const std::string page = served.page_path();
  const std::string host = served.host();
  const std::string port = std::to_string(served.port());
  std::string other_nonce = served.attempt().nonce;
  // Changes the first character to one that is sure to differ: A becomes B, anything else becomes
  // A. The nonce keeps its length and its alphabet, so only its value is wrong.
  other_nonce[0] = other_nonce[0] == 'A' ? 'B' : 'A';
  struct Get {
    std::string target, host;
    int status;
  };
  // The target must match exactly: a query, a trailing slash, a nonce cut to 31 characters and the
  // other kind's path are all refused. The Host must be the address with its port, so neither
  // localhost with the right port nor the bare address will do.
  const std::vector<Get> gets = {
      {page + "?x=1", host, 404},
      {page + "/", host, 404},
      {"/connect/" + other_nonce, host, 404},
      {"/connect/" + served.attempt().nonce.substr(0, 31), host, 404},
      {"/connect/%" + served.attempt().nonce.substr(1), host, 404},
      {"/sign/" + served.attempt().nonce, host, 404},
      {"/result/" + served.attempt().nonce, host, 404},
      {"/favicon.ico", host, 404},
      {page, "localhost:" + port, 404},
      {page, "127.0.0.1", 404},
  };
  for (const auto& g : gets) {
    const std::string answer = served.get(g.target, g.host);
    EXPECT_EQ(status_of(answer), g.status) << g.target << " Host: " << g.host;
    EXPECT_EQ(body_of(answer), "") << g.target;
  }
  EXPECT_EQ(status_of(http_exchange(served.port(), "GET " + page + " HTTP/1.1\r\nConnection: close\r\n\r\n")), 404)
      << "no Host header";
  // Text after the prefix that is not ASCII ends the request without any answer; with a wrong
  // Host the host test refuses it first.
  EXPECT_EQ(served.get("/connect/\xC3\xA9" + served.attempt().nonce.substr(2), host), "");
  // The two bytes of é take the place of the nonce's first two characters, so the text still has
  // 32 bytes and its length is not what decides.
  EXPECT_EQ(status_of(served.get("/connect/\xC3\xA9" + served.attempt().nonce.substr(2), "localhost")), 404);
  EXPECT_EQ(served.post(std::string("/result/\xFF") + served.attempt().nonce.substr(1), "{}",
                        "Content-Length: 2\r\n"),
            "");

  const std::string result = served.result_path();
  struct Post {
    std::string target, body, length_header;
    int status;
  };
  // A length over the limit gives 413 although no body follows, so the server answers without
  // waiting for one. The 23-digit length does not fit 64 bits and must still count as too large,
  // not as malformed. Arrays, strings and numbers are valid JSON but give 400, because an answer
  // has to be an object. The status 0 in the last row stands for no answer.
  const std::vector<Post> posts = {
      {"/result/" + other_nonce, "{}", "Content-Length: 2\r\n", 404},
      {result + "?a", "{}", "Content-Length: 2\r\n", 404},
      {page, "{}", "Content-Length: 2\r\n", 404},
      {result, "", "", 400},
      {result, "", "Content-Length: 0\r\n", 400},
      {result, "{}", "Content-Length: -2\r\n", 400},
      {result, "{}", "Content-Length: abc\r\n", 400},
      {result, "{}", "Content-Length: 2x\r\n", 400},
      {result, "", "Content-Length: 4097\r\n", 413},
      {result, "", "Content-Length: 99999999999999999999999\r\n", 413},
      {result, "[1, 2]", "Content-Length: 6\r\n", 400},
      {result, "\"text\"", "Content-Length: 6\r\n", 400},
      {result, "42", "Content-Length: 2\r\n", 400},
      {result, "{nope", "Content-Length: 5\r\n", 400},
      {result, "{\"a\": \"\xFF\"}", "Content-Length: 10\r\n", 400},
      {result, "{}", "Content-Length: 9\r\n", 0},  // body never completes: closed after the read limit
  };
  for (const auto& p : posts) {
    EXPECT_EQ(status_of(served.post(p.target, p.body, p.length_header)), p.status) << p.target << " " << p.length_header;
  }
  // A wrong Host on the right path.
  EXPECT_EQ(status_of(http_exchange(served.port(), "POST " + result + " HTTP/1.1\r\nHost: localhost:" + port +
                                                       "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")),
            404);
  // Path and Host are right here, so the method alone leads to the 501.
  EXPECT_EQ(status_of(http_exchange(served.port(), "PUT " + result + " HTTP/1.1\r\nHost: " + host +
                                                       "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")),
            501);
  // The unset event shows that none of the requests above was taken as an answer.
  EXPECT_FALSE(served.attempt().event.is_set());

  // A body of exactly MAX_BODY bytes is read whole; a UTF-16 text with its mark is understood.
  const std::string prefix = R"({"error": "rejected", "detail": ")";
  // The 2 leaves room for the closing quote and brace, so that prefix, filler and ending together
  // make exactly MAX_BODY bytes.
  const std::string body = prefix + std::string(pb::MAX_BODY - prefix.size() - 2, 'd') + "\"}";
  ASSERT_EQ(body.size(), pb::MAX_BODY);
  EXPECT_EQ(status_of(served.post(body)), 204);
  const json got = served.result();
  EXPECT_EQ(got["reason"], "rejected");
  EXPECT_EQ(got["detail"], std::string(200, 'd'));
  EXPECT_TRUE(refused(served.port()));
}

TEST(PhantomServer, EveryAnswerIsOneHttp10StatusLineWithTheStandardHead) {
  Served served;
  const std::string result = served.result_path();
  const auto request = [&](const std::string& method, const std::string& target, const std::string& extra,
                           const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + served.host() + "\r\n" + extra +
           "Connection: close\r\n\r\n" + body;
  };
  // The cases share one attempt, so their order matters. Three of them announce Expect:
  // 100-continue, to which a server may reply with an interim status line before the real one.
  const struct {
    std::string name, request, status_line;
  } cases[] = {
      {"page", request("GET", served.page_path(), ""), "HTTP/1.0 200 OK"},
      {"favicon", request("GET", "/favicon.ico", ""), "HTTP/1.0 404 Not Found"},
      {"too large", request("POST", result, "Content-Length: 4097\r\n"), "HTTP/1.0 413 Content Too Large"},
      {"too large, expect continue", request("POST", result, "Expect: 100-continue\r\nContent-Length: 4097\r\n"),
       "HTTP/1.0 413 Content Too Large"},
      {"not json, expect continue", request("POST", result, "Expect: 100-continue\r\nContent-Length: 3\r\n", "{x]"),
       "HTTP/1.0 400 Bad Request"},
      {"put", request("PUT", result, "Content-Length: 2\r\n", "{}"), "HTTP/1.0 501 Not Implemented"},
      // Last: it ends the attempt.
      {"answer, expect continue", request("POST", result, "Expect: 100-continue\r\nContent-Length: 2\r\n", "{}"),
       "HTTP/1.0 204 No Content"},
  };
  const std::vector<std::string> head = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"};
  for (const auto& c : cases) {
    const std::string answer = http_exchange(served.port(), c.request);
    EXPECT_EQ(oauth_test::status_line(answer), c.status_line) << c.name << ": " << answer;
    // Searching from index 1 passes over the first status line, so a second one, such as an
    // interim 100 Continue, is found wherever it stands.
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << c.name << ": " << answer;
    // The lists are compared in order, so a header that is added, repeated or moved fails the
    // check.
    EXPECT_EQ(oauth_test::header_names(answer), head) << c.name << ": " << answer;
    EXPECT_EQ(header(answer, "Server"), platform::loopback_listener::SERVER_HEADER) << c.name;
    EXPECT_TRUE(oauth_test::is_http_date(header(answer, "Date"))) << c.name << ": " << header(answer, "Date");
  }
  // The empty object sent last was taken with a 204, but it holds neither a key nor an error, so
  // the attempt ends as a failure.
  EXPECT_EQ(served.result()["reason"], "unavailable");
}

TEST(PhantomServer, BodiesInUtf16AndUtf32AreRead) {
  // Spells ASCII text in units of two or four bytes, in either byte order, with or without a byte
  // order mark.
  const auto encode = [](const std::string& ascii, int width, bool big, bool mark) {
    std::string out;
    const auto put = [&](unsigned v) {
      for (int k = 0; k < width; ++k) {
        // In big-endian order with a width of 2, k = 0 shifts by 8 and k = 1 by 0, so 0xFEFF
        // becomes FE FF; in little-endian order the bytes come out as FF FE.
        const int shift = 8 * (big ? width - 1 - k : k);
        out += static_cast<char>((v >> shift) & 0xFF);
      }
    };
    if (mark) put(0xFEFF);
    for (const char c : ascii) put(static_cast<unsigned char>(c));
    return out;
  };
  const std::string text = R"({"publicKey": "K1"})";
  // The second and third bodies carry no mark, so only the position of their zero bytes tells the
  // encoding. The last one is UTF-8 with its mark.
  for (const auto& body : {encode(text, 2, false, true), encode(text, 2, true, false), encode(text, 4, false, false),
                           encode(text, 4, true, true), "\xEF\xBB\xBF" + text}) {
    // Each body needs a server of its own, because a taken answer ends the attempt.
    Served served;
    EXPECT_EQ(status_of(served.post(body)), 204);
    EXPECT_EQ(served.result()["publicKey"], "K1");
  }
}

TEST(PhantomServer, AStalledConnectionHoldsOnlyItsOwnThread) {
  Served served;
  const oauth_test::Socket stalled = oauth_test::connect_loopback(served.port());
  ASSERT_NE(stalled, oauth_test::kNoSocket);
  // The text stops in the middle of the Host line, so the server has to keep waiting for the rest
  // of the head.
  const std::string half = "GET " + served.page_path() + " HTTP/1.1\r\nHost: ";
  oauth_test::send_text(stalled, half);
  EXPECT_EQ(status_of(served.get(served.page_path(), served.host())), 200);
  EXPECT_EQ(status_of(served.post(R"({"publicKey": "K"})")), 204);
  // The result arrives while the stalled connection is still open, so the end of the attempt does
  // not wait for it.
  EXPECT_EQ(served.result()["publicKey"], "K");
  EXPECT_TRUE(refused(served.port()));
  // Past the read limit the stalled connection is closed without an answer.
  EXPECT_EQ(oauth_test::read_all(stalled), "");
  oauth_test::close_socket(stalled);
}

TEST(PhantomRun, EveryWayOutStopsTheServer) {
  int port = 0;
  const auto remember = [&](const std::string& url) { port = std::stoi(url.substr(url.rfind(':') + 1)); };

  // Even with a time-out of zero the opener is called before the wait, so the port is known for
  // the check that follows.
  const json timed_out = pb::connect_wallet(0.0, [&](const std::string& url) {
    remember(url);
    return true;
  });
  EXPECT_EQ(timed_out.dump(), pb::failure("unavailable", "Timed out waiting for Phantom").dump());
  EXPECT_TRUE(refused(port));

  // A negative time-out ends like zero, with the usual failure and neither an exception nor an
  // endless wait.
  const json negative = pb::connect_wallet(-5.0, [&](const std::string& url) {
    remember(url);
    return true;
  });
  EXPECT_EQ(negative["detail"], "Timed out waiting for Phantom");

  // An opener that returns false ends the attempt with a failure of its own, which the detail
  // tells apart from a time-out.
  const json no_browser = pb::connect_wallet(60.0, [&](const std::string& url) {
    remember(url);
    return false;
  });
  EXPECT_EQ(no_browser.dump(), pb::failure("unavailable", "Could not open the browser").dump());
  EXPECT_TRUE(refused(port));

  EXPECT_THROW(pb::connect_wallet(60.0,
                                  [&](const std::string& url) -> bool {
                                    // The port is noted before the throw, so the test can check
                                    // that the server was stopped although the exception went on
                                    // to the caller.
                                    remember(url);
                                    throw std::runtime_error("opener failed");
                                  }),
               std::runtime_error);
  EXPECT_TRUE(refused(port));
  EXPECT_TRUE(oauth_test::port_is_free(port));

  // Fractional time-outs are honoured.
  const auto start = std::chrono::steady_clock::now();
  // A time-out cut to whole seconds would be 0 here and return at once. The check asks for 290 ms,
  // not 300, to leave room for timer rounding.
  pb::connect_wallet(0.3, [](const std::string&) { return true; });
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

TEST(PhantomRun, SignAttemptsBroadcastOnlySignedOnlyAnswers) {
  const std::string tx = "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi";
  const std::string key = "7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV";
  struct Case {
    json answer;
    json expected;
    std::vector<std::string> broadcasts;
  };
  // A signature means that the transaction has already been sent, so nothing is broadcast. A
  // signed transaction alone goes to the broadcast function, whose reply becomes the result. A
  // rejection is passed on without a broadcast.
  const std::vector<Case> cases = {
      {{{"signature", std::string(250, 's')}}, {{"ok", true}, {"signature", std::string(200, 's')}}, {}},
      {{{"signedTransaction", "QUJD"}}, {{"ok", true}, {"signature", "sent:QUJD"}}, {"QUJD"}},
      {{{"error", "rejected"}, {"detail", "no"}}, {{"ok", false}, {"reason", "rejected"}, {"detail", "no"}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> broadcasts;
    std::string page_url;
    const json got = pb::sign_and_send(
        tx, key, 60.0,
        [&](const std::string& url) {
          page_url = url;
          // The "browser" loads the page, then answers from a thread of its own.
          std::thread([url, answer = c.answer] {
            const auto host = url.substr(7, url.find('/', 7) - 7);
            const int port = std::stoi(host.substr(host.find(':') + 1));
            const auto nonce = url.substr(url.rfind('/') + 1);
            const std::string page = http_exchange(port, "GET " + url.substr(7 + host.size()) +
                                                             " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
            EXPECT_NE(page.find("var tx = \"4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi\";"), std::string::npos);
            const std::string body = answer.dump();
            http_exchange(port, "POST /result/" + nonce + " HTTP/1.1\r\nHost: " + host +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
          }).detach();
          // The opener has to return before the call can go on to wait, so the answer comes from
          // another thread. That thread is detached and copies the URL and the answer, because it
          // may outlive this call.
          return true;
        },
        [&](const std::string& signed_tx) -> pb::WalletResult {
          // Records what would have been sent instead of using the network. The "sent:" in the
          // reply shows that the final result came from here.
          broadcasts.push_back(signed_tx);
          return {{"ok", true}, {"signature", "sent:" + signed_tx}};
        });
    EXPECT_EQ(page_url.find("/sign/"), page_url.find('/', 7));
    EXPECT_EQ(got.dump(), c.expected.dump());
    EXPECT_EQ(broadcasts, c.broadcasts);
  }
}
