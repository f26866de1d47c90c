// The broadcast of a signed-only transaction against a local HTTPS JSON-RPC server whose test
// authority is the program's CA bundle (cacert.pem beside this test program).
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/wallet/wallet.h"
#include "fixtures/test_ca.h"
#include "support/test_env.h"

namespace pb = core::wallet;
using pb::json;

namespace {

// A valid signed transaction text of `bytes` decoded bytes.
std::string signed_tx(std::size_t bytes) {
  std::string text;
  // Four base64 characters decode to three bytes, and this group includes "+" and "/", which exist
  // only in the standard alphabet. For 65 bytes there are 21 groups, and the two bytes left over
  // come from "QUI=", 88 characters in all.
  for (std::size_t i = 0; i < bytes / 3; ++i) text += "Ab+/";
  if (bytes % 3 == 1) text += "QQ==";
  if (bytes % 3 == 2) text += "QUI=";
  return text;
}

// A copy of what the tests check in a request, since the request itself is gone once it has been
// answered.
struct Seen {
  std::string body, content_type, user_agent, method, path;
};

// One HTTPS server on 127.0.0.1 that answers every POST with what `reply` says.
class RpcServer {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;
  RpcServer(const testsupport::CertifiedKey& identity, Reply reply) : dir_() {
    // The TLS server takes file paths, so the certificate and key are first written to the
    // server's own temporary directory.
    const auto [crt, key] = identity.write(dir_.path(), "server");
    server_ = std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str());
    server_->Post(".*", [this, reply](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the recording and is released before the reply runs, so a slow
        // reply doesn't block seen(). Recording comes first, so a client that has its answer can
        // count on finding the request in the list.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({req.body, req.get_header_value("Content-Type"), req.get_header_value("User-Agent"),
                         req.method, req.target});
      }
      reply(req, res);
    });
    // Binding here, before the thread starts, lets the system pick a free port and makes it known
    // to url() in time.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost, so wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~RpcServer() {
    // Stopping must come before the join: the thread ends only when the listening loop does, and
    // destroying a thread that is still joinable would terminate the program.
    server_->stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy made under the lock, so the caller can read it while the server goes on recording.
    return seen_;
  }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable because seen() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

RpcServer::Reply json_reply(const std::string& text, int status = 200) {
  // Text and status are captured by value, since the reply runs long after the arguments of this
  // function are gone.
  return [text, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(text, "application/json");
  };
}

class WalletRpc : public ::testing::Test {
 protected:
  // The authority is created once for the whole suite and installed as the CA bundle before any
  // test asks for a TLS context. Servers that should be accepted get their certificates from it.
  static void SetUpTestSuite() {
    ca_ = new testsupport::TestCa("Zentu Wallet Test CA");
    testsupport::install_ca_bundle({ca_->cert_pem()});
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  static testsupport::TestCa* ca_;
  // Keeps a proxy configured on the machine from catching the loopback requests. Both spellings
  // are set because programs differ in which one they read.
  testsupport::ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1"};
  testsupport::ScopedEnv no_proxy_lower_{"no_proxy", "127.0.0.1"};
};
testsupport::TestCa* WalletRpc::ca_ = nullptr;

}  // namespace

TEST_F(WalletRpc, SendsTheExactBodyAndReturnsTheSignature) {
  const std::string signature(120, 'z');
  RpcServer server(ca_->issue_server(), json_reply(R"({"jsonrpc": "2.0", "result": ")" + signature + R"(", "id": 1})"));
  // The smallest and the largest size accepted; one byte less or more is refused further down.
  for (const std::size_t bytes : {65u, 1232u}) {
    const std::string tx = signed_tx(bytes);
    const json got = pb::_rpc_send_to(tx, server.url(), pb::_tls_context());
    EXPECT_EQ(got.dump(), json({{"ok", true}, {"signature", signature}}).dump()) << bytes;
    // One server handles both rounds, so the newest entry belongs to this one.
    const Seen seen = server.seen().back();
    // The body is compared as text, so the order of the keys and the spaces after colons and
    // commas are fixed as well.
    EXPECT_EQ(seen.body, R"({"jsonrpc": "2.0", "id": 1, "method": "sendTransaction", "params": [")" + tx +
                             R"(", {"encoding": "base64", "preflightCommitment": "confirmed"}]})");
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_EQ(seen.user_agent, "Corvaz");
    EXPECT_EQ(seen.path, "/");
  }
  // Refused sizes and forms reach no server.
  for (const std::string& tx : {signed_tx(64), signed_tx(1233), signed_tx(66) + " ", "Ab-_" + signed_tx(66)}) {
    // The four texts are one byte too short, one byte too long, followed by a space, and written
    // with the "-" and "_" of the URL-safe alphabet.
    EXPECT_EQ(pb::_rpc_send_to(tx, server.url(), pb::_tls_context())["detail"], "Malformed signed transaction");
  }
  // Still the two accepted sends from the loop above.
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST_F(WalletRpc, RepliesWithoutATextResult) {
  const std::string long_message(300, 'm');
  // A message of brackets nested as deep as the reply bound allows.
  const std::size_t depth = (64 * 1024 - 32) / 2;
  const std::string deep_message = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    std::string reply;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc": "2.0", "error": {"code": -32002, "message": ")" + long_message + R"("}, "id": 1})", 200,
       "Solana RPC: " + long_message.substr(0, 188)},
      {R"({"error": {"code": -32002, "message": "Transaction simulation failed"}})", 200,
       "Solana RPC: Transaction simulation failed"},
      {R"({"error": {"code": -1, "message": ""}})", 200, "Solana RPC: no result"},
      {R"({"error": {"code": -1, "message": []}})", 200, "Solana RPC: no result"},
      {R"({"error": {"code": -1, "message": {}}})", 200, "Solana RPC: no result"},
      {R"({"error": {"message": [[]]}})", 200, "Solana RPC: [[]]"},
      {R"({"error": {"message": {"k": [1, {"n": null}], "s": "t"}}})", 200,
       R"(Solana RPC: {"k": [1, {"n": null}], "s": "t"})"},
      {R"({"error": {"message": )" + deep_message + "}}", 200, "Solana RPC: " + std::string(188, '[')},
      {R"({})", 200, "Solana RPC: no result"},
      {R"({"result": null})", 200, "Solana RPC: no result"},
      {R"({"result": 42})", 200, "Solana RPC: no result"},
      {R"({"error": "boom"})", 200, "Solana RPC: no result"},
      {R"(not json at all)", 200, "Solana RPC: the reply is not JSON"},
      {R"({"result": "x"})", 500, "Solana RPC: HTTP status 500"},
  };
  for (const auto& c : cases) {
    RpcServer server(ca_->issue_server(), json_reply(c.reply, c.status));
    const json got = pb::_rpc_send_to(signed_tx(100), server.url(), pb::_tls_context());
    EXPECT_EQ(got.dump(), pb::failure("unavailable", c.detail).dump()) << c.reply.substr(0, 60);
    EXPECT_LE(got["detail"].get<std::string>().size(), 200u);
  }
  RpcServer array(ca_->issue_server(), json_reply(R"(["result"])"));
  EXPECT_THROW(pb::_rpc_send_to(signed_tx(100), array.url(), pb::_tls_context()), std::runtime_error);
}

TEST_F(WalletRpc, TransportFailuresAreUnavailable) {
  // Checks what the transport failures have in common: the prefix with some text after it, and the
  // limit of 200 characters. It returns the detail so that a caller can look for more.
  const auto expect_transport_failure = [](const json& got, const std::string& label) {
    EXPECT_EQ(got["ok"], false) << label;
    EXPECT_EQ(got["reason"], "unavailable") << label;
    const std::string detail = got["detail"].get<std::string>();
    EXPECT_EQ(detail.rfind("Solana RPC: ", 0), 0u) << label << ": " << detail;
    EXPECT_GT(detail.size(), std::string("Solana RPC: ").size()) << label;
    EXPECT_LE(detail.size(), 200u) << label;
    return detail;
  };
  {
    // 70000 characters are more than the 65536 that a reply may have.
    RpcServer server(ca_->issue_server(), json_reply(R"({"result": ")" + std::string(70000, 'x') + R"("})"));
    const std::string detail = expect_transport_failure(pb::_rpc_send_to(signed_tx(100), server.url(), pb::_tls_context()), "long");
    EXPECT_NE(detail.find("longer than"), std::string::npos) << detail;
  }
  {
    RpcServer server(ca_->issue_server(), [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      res.set_content(R"({"result": "late"})", "application/json");
    });
    // The last argument shortens the wait to 1, well below the four seconds the server takes to
    // answer.
    expect_transport_failure(pb::_rpc_send_to(signed_tx(100), server.url(), pb::_tls_context(), 1), "late");
  }
  {
    // This authority is not in the installed bundle, so the handshake fails and the server never
    // sees a request.
    const testsupport::TestCa stranger("Unknown CA");
    RpcServer server(stranger.issue_server(), json_reply(R"({"result": "sig"})"));
    expect_transport_failure(pb::_rpc_send_to(signed_tx(100), server.url(), pb::_tls_context()), "unknown authority");
    EXPECT_TRUE(server.seen().empty());
  }
  {
    // The authority is the accepted one, but the certificate names example.org while the client
    // connects to 127.0.0.1.
    RpcServer server(ca_->issue_server({"example.org"}, {}), json_reply(R"({"result": "sig"})"));
    expect_transport_failure(pb::_rpc_send_to(signed_tx(100), server.url(), pb::_tls_context()), "wrong host name");
    EXPECT_TRUE(server.seen().empty());
  }
  {
    int port;
    {
      RpcServer gone(ca_->issue_server(), json_reply("{}"));
      port = std::stoi(gone.url().substr(18));
    }
    expect_transport_failure(
        pb::_rpc_send_to(signed_tx(100), "https://127.0.0.1:" + std::to_string(port) + "/", pb::_tls_context()), "refused");
  }
}

TEST_F(WalletRpc, EnvironmentIsAskedOnEveryBroadcast) {
  testsupport::ScopedEnv env("CORVAZ_ENV", "qa");
  // Malformed input is refused before the environment is read.
  EXPECT_EQ(pb::_rpc_send(signed_tx(10))["detail"], "Malformed signed transaction");
  // The size is accepted this time, so the call gets as far as the environment, and "qa" is not a
  // value it takes.
  EXPECT_THROW(pb::_rpc_send(signed_tx(100)), core::env::InvalidValueError);
}
