// The shared HTTP client's own rules: which proxy the environment names, that HTTPS needs the
// shipped trust store, and that a callback's exception ends the transfer and reaches the caller.
#include "net/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "fixtures/http_sink.h"
#include "fixtures/upload_helpers.h"
#include "platform/os.h"

namespace {

TEST(NetProxy, TheEnvironmentNamesTheProxyOfEachScheme) {
  struct Expected {
    std::string https, http;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    Expected expected;
    // Windows' environment names ignore case: two names that differ in case only are one
    // variable there, holding the value set last.
    std::optional<Expected> on_windows = std::nullopt;
  };
  const std::vector<Case> cases = {
      {{}, {"", ""}},
      {{{"HTTPS_PROXY", "h"}}, {"h", ""}},
      {{{"https_proxy", "l"}, {"HTTPS_PROXY", "h"}}, {"l", ""}, Expected{"h", ""}},
      // An empty value counts as unset, so the next name is asked.
      {{{"https_proxy", ""}, {"ALL_PROXY", "a"}}, {"a", "a"}},
      {{{"all_proxy", "a"}, {"ALL_PROXY", "A"}}, {"a", "a"}, Expected{"A", "A"}},
      // HTTP_PROXY may come from a CGI request's Proxy header, so it is never read; on Windows it
      // cannot be told from http_proxy.
      {{{"HTTP_PROXY", "H"}}, {"", ""}, Expected{"", "H"}},
      {{{"http_proxy", "p"}, {"all_proxy", "a"}}, {"a", "p"}},
  };
  const bool windows = platform::os::current_os() == platform::os::Os::windows;
  for (const Case& c : cases) {
    testsupport::ScopedProxyEnv proxies;
    std::string label;
    for (const auto& [name, value] : c.env) {
      proxies.set(name, value);
      label += name + "=" + value + " ";
    }
    const Expected& expected = windows && c.on_windows ? *c.on_windows : c.expected;
    EXPECT_EQ(net::system_proxy("https"), expected.https) << label;
    EXPECT_EQ(net::system_proxy("http"), expected.http) << label;
    EXPECT_EQ(net::system_proxy("ftp"), "") << label;
  }
}

TEST(NetPerform, WithoutATrustStoreHttpsIsNotSpokenAtAll) {
  testsupport::ScopedProxyEnv proxies;
  testsupport::HttpSink sink;
  net::Request request;
  request.url = "https://127.0.0.1:" + std::to_string(sink.port()) + "/";
  const net::Result result = net::perform(request);
  // CURLE_UNSUPPORTED_PROTOCOL: refused before connecting, so no other store can be used.
  EXPECT_EQ(result.code, 1) << result.error;
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(sink.bytes_received(), 0u);
}

TEST(NetPerform, ACallbacksExceptionEndsTheTransferAndReachesTheCaller) {
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
  };
  testsupport::ScopedProxyEnv proxies;
  testsupport::HttpSink sink;
  net::Request request;
  request.url = sink.url();
  std::size_t handed = 0;
  request.put = net::Request::Put{1 << 20, 16 * 1024, [&](char* out, std::size_t n) -> std::size_t {
                                    if (handed > 0) throw Stop();
                                    std::fill_n(out, n, 'x');
                                    handed += n;
                                    return n;
                                  }};
  EXPECT_THROW(net::perform(request), Stop);
  ASSERT_TRUE(sink.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_FALSE(sink.requests()[0].complete);
  EXPECT_LE(sink.requests()[0].body_bytes, handed);

  // The same through an answer callback: the head arrives, the exception stops the rest.
  testsupport::HttpSink answering;
  net::Request get;
  get.url = answering.url();
  net::Handlers handlers;
  handlers.on_header = [](std::string_view, const net::Progress&) -> bool { throw Stop(); };
  EXPECT_THROW(net::perform(get, handlers), Stop);
}

}  // namespace
