#pragma once
// A local HTTPS server for the self-update tests: a cpp-httplib SSLServer on a port the system
// picks, with a certificate for 127.0.0.1 from a test authority that is installed as the bundle
// the program trusts (cacert.pem beside the running test executable).
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixtures/test_ca.h"
#include "support/test_env.h"

namespace updater_test {

// One authority per test program, installed before the program's first TLS request.
inline const testsupport::TestCa& test_ca() {
  static const testsupport::TestCa ca("Zentu updater test CA");
  static const bool installed = (testsupport::install_ca_bundle({ca.cert_pem()}), true);
  (void)installed;
  return ca;
}

class HttpsServer {
 public:
  // A server certified by `ca`; by default the installed test authority, which the program trusts.
  explicit HttpsServer(const testsupport::TestCa& ca = test_ca())
      : files_((test_ca(), ca.issue_server().write(dir_.path(), "server"))),
        server_(files_.first.c_str(), files_.second.c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server cannot load its certificate");
    server_.set_keep_alive_max_count(1);  // one request per connection: stop() never waits on idle ones
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test HTTPS server cannot bind");
  }
  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::SSLServer& http() { return server_; }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  testsupport::TempDir dir_;
  std::pair<std::filesystem::path, std::filesystem::path> files_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace updater_test
