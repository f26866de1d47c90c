// Fuzzes the request reading of the wallet page server: the attempt's own server
// (server::PageServer, port chosen by the system, no browser) for a connect attempt, spoken to
// over TCP; each input is one connection's bytes, "{H}" standing for the attempt's Host value and
// "{N}" for its nonce. When a post ends the attempt, a new attempt with a new server follows.
// Invariants:
// - an answer, when there is one, starts with "HTTP/1.0 " and a three-digit status;
// - the attempt takes an answer only from a POST to exactly "/result/" + nonce for the attempt's
//   Host, announcing 1 to 4096 bytes, and answers it 204; a UTF-8 body as its Content-Length cuts
//   it is then a JSON object;
// - the server keeps serving: every 256th input is followed by a GET of the attempt's page,
//   which must get its 200 and the page.
#include <cstdint>
#include <memory>
#include <string>

#include "core/wallet/wallet.h"
#include "core/wallet/server.h"
#include "fuzz/loopback_exchange.h"
#include "util/utf8.h"

namespace pb = core::wallet;
using fuzz_loopback::check;

namespace {

struct Served {
  Served() : attempt(std::make_shared<pb::Attempt>("connect")), server(pb::server::PageServer::create(attempt)) {
    check(server->bind_loopback() == 0, "the wallet server binds a loopback port");
    attempt->host = "127.0.0.1:" + std::to_string(server->port());
    server->start();
  }
  ~Served() { server->stop(); }

  std::shared_ptr<pb::Attempt> attempt;
  std::shared_ptr<pb::server::PageServer> server;
};

Served* served = nullptr;

void check_taken(const std::string& request, const std::optional<int>& status) {
  const auto req = fuzz_loopback::read_request(request);
  check(req.method == "POST", "only a POST is taken");
  check(req.head_complete, "only a complete head is taken");
  check(req.target == "/result/" + served->attempt->nonce, "only a post to the attempt's result path is taken");
  check(req.has("host", served->attempt->host), "only a post for the attempt's Host is taken");
  check(status == 204, "a taken answer is answered 204");
  check(served->attempt->result().has_value(), "a taken answer gives the attempt its result");
  bool length_ok = false;
  for (const long long n : req.lengths()) length_ok = length_ok || (n > 0 && n <= static_cast<long long>(pb::MAX_BODY));
  check(length_ok, "only a post announcing 1 to 4096 bytes is taken");
  const auto bodies = req.bodies(static_cast<long long>(pb::MAX_BODY));
  if (!bodies) return;
  bool object_seen = false, unknown = false;
  for (const std::string& body : *bodies) {
    // UTF-16 and UTF-32 texts (with NUL bytes or a byte-order mark) are not modelled here.
    if (body.find('\0') != std::string::npos || body.rfind("\xEF\xBB\xBF", 0) == 0 ||
        (body.size() >= 2 && (static_cast<unsigned char>(body[0]) >= 0xFE))) {
      unknown = true;
      continue;
    }
    if (!util::utf8::is_valid(body)) continue;
    object_seen = object_seen || pb::json::parse(body, nullptr, false).is_object();
  }
  check(object_seen || unknown, "only a JSON object is taken");
}

void check_still_serving() {
  const pb::Attempt& a = *served->attempt;
  const std::string get = "GET /connect/" + a.nonce + " HTTP/1.1\r\nHost: " + a.host + "\r\nConnection: close\r\n\r\n";
  const std::string answer = fuzz_loopback::exchange(served->server->port(), get);
  check(fuzz_loopback::answer_status(answer) == 200, "the server still answers a GET of the page");
  const std::string page = pb::_fill_page(a);
  check(answer.size() >= page.size() && answer.compare(answer.size() - page.size(), std::string::npos, page) == 0,
        "the page is served whole");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  served = new Served();  // lives while the target runs
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t count = 0;
  const std::string request = fuzz_loopback::expand(std::string_view(reinterpret_cast<const char*>(data), size),
                                                    served->attempt->host, served->attempt->nonce);
  const auto status = fuzz_loopback::answer_status(fuzz_loopback::exchange(served->server->port(), request));
  if (served->attempt->event.is_set()) {
    check_taken(request, status);
    delete served;
    served = new Served();
  } else {
    check(status != 204, "a 204 answers a taken answer only");
  }
  if (++count % 256 == 0) check_still_serving();
  return 0;
}
