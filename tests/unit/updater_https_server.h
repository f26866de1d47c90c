#pragma once
// A local HTTPS server for the self-update tests: a test CA and a certificate for 127.0.0.1 made
// with the openssl tool once per build tree, the CA added to the bundle the program trusts
// (cacert.pem beside the running test executable), and a cpp-httplib SSLServer on a port the
// system picks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/program_location.h"

namespace updater_test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TestCa {
  std::filesystem::path cert;  // the server certificate (127.0.0.1, localhost)
  std::filesystem::path key;
};

// Made once per build tree under a lock, since test programs run in parallel.
inline const TestCa& test_ca() {
  static const TestCa ca = [] {
    namespace fs = std::filesystem;
    const fs::path here = util::executable_dir();
    const fs::path dir = here / "updater-test-ca";
    const int lock = ::open((here / ".updater-test-ca.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test CA folder");
    if (!fs::exists(dir / "server.pem")) {
      const fs::path work = here / ("updater-test-ca.tmp" + std::to_string(::getpid()));
      fs::remove_all(work);
      fs::create_directories(work);
      std::ofstream(work / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n";
      const std::string w = "'" + work.string() + "'";
      const std::string cmd =
          "cd " + w + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
          " -keyout ca.key -out ca.pem -days 3650 -subj '/CN=Zentu updater test CA'"
          " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null"
          " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
          " -out server.csr -subj '/CN=localhost' 2>/dev/null"
          " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
          " -days 3650 -extfile ext.cnf 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
      fs::rename(work, dir);
    }
    // The bundle beside the test programs must hold the test CA (other tests may add theirs).
    const std::string ca_pem = slurp(dir / "ca.pem");
    const fs::path bundle = here / "cacert.pem";
    if (slurp(bundle).find(ca_pem) == std::string::npos) std::ofstream(bundle, std::ios::app) << ca_pem;
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return TestCa{dir / "server.pem", dir / "server.key"};
  }();
  return ca;
}

class HttpsServer {
 public:
  HttpsServer() : server_(test_ca().cert.c_str(), test_ca().key.c_str()) {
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
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace updater_test
