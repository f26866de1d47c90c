// Fuzzes the request reading of the callback relay, the real one (start_callback_relay, port
// chosen by the system) spoken to over TCP: each input is one connection's bytes, "{H}" standing
// for the relay's own Host value. Invariants:
// - an answer, when there is one, starts with "HTTP/1.0 " and a three-digit status;
// - a callback slot is filled only by a POST for the relay's Host, naming no Origin, whose body
//   as its Content-Length cuts it (the empty text without one) routes to that slot with that
//   URL; and such a request is answered 204;
// - the relay keeps serving: every 256th input is followed by a well-formed post of "hello",
//   which must get its 204 and fill nothing.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/signin/signin.h"
#include "core/paths.h"
#include "fuzz/loopback_exchange.h"

namespace ob = core::signin;
using fuzz_loopback::check;

namespace {

int relay_port = 0;
std::string relay_host;

// The relay's routing opens no browser.
struct NoBrowser : platform::browser::Browser {
  bool open(const std::string&) override { return false; }
};

// What the relay fills; it lives as long as the relay does, for the whole run.
ob::SignIn& signin() {
  static NoBrowser browser;
  static ob::SignIn instance(browser);
  return instance;
}

ob::CallbackSlot& slot(int i) {
  ob::CallbackSlots& slots = signin().slots();
  return i == 0 ? slots.apple : i == 1 ? slots.tesla : slots.reset_password;
}

void empty_slots() {
  for (int i = 0; i < 3; ++i) slot(i).clear();
}

// The slot filled, with its URL; -1 for none. Aborts when more than one is.
std::pair<int, std::string> filled_slot() {
  std::pair<int, std::string> found{-1, ""};
  for (int i = 0; i < 3; ++i) {
    const auto url = slot(i).peek();
    const bool set = slot(i).event().is_set();
    if (!url && !set) continue;
    check(url.has_value() && set, "a slot is filled URL and event together");
    check(found.first < 0, "one request fills one slot");
    found = {i, *url};
  }
  return found;
}

// Where the routing sends a relayed body: the slot and the URL it stores there.
std::pair<int, std::string> route(const std::string& body) {
  const std::string text = ob::_decode_utf8_replacing(body);
  if (text.rfind("signinwithapple://", 0) == 0) return {0, text};
  const std::string normalized = ob::normalize_percent_encoding(text);
  if (ob::is_tesla_callback(normalized)) return {1, normalized};
  if (normalized.rfind("zentu://app-open", 0) == 0 && normalized.find("oid=") != std::string::npos) {
    return {2, normalized};
  }
  return {-1, ""};
}

void check_fill(const std::string& request, const std::optional<int>& status) {
  const auto filled = filled_slot();
  if (filled.first < 0) return;
  const auto req = fuzz_loopback::read_request(request);
  check(req.method == "POST", "only a POST fills a slot");
  check(req.head_complete, "only a complete head fills a slot");
  check(req.has("host", relay_host), "only a request for the relay's Host fills a slot");
  check(!req.has_name("origin"), "a request naming an Origin fills no slot");
  check(status == 204, "a routed URL is answered 204");
  if (const auto bodies = req.bodies(static_cast<long long>(ob::RELAY_MAX_BODY))) {
    bool matched = false;
    for (const std::string& body : *bodies) matched = matched || route(body) == filled;
    check(matched, "the slot holds the URL the request's body routes to");
  }
}

void check_still_serving() {
  empty_slots();
  const std::string hello = "POST / HTTP/1.1\r\nHost: " + relay_host +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n"
                            "Connection: close\r\n\r\nhello";
  check(fuzz_loopback::answer_status(fuzz_loopback::exchange(relay_port, hello)) == 204,
        "the relay still answers a well-formed post");
  check(filled_slot().first < 0, "an unrecognised URL fills no slot");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_loopback::use_private_home("relay");
  ob::start_callback_relay(signin());
  std::ifstream in(ob::_callback_port_file());
  in >> relay_port;
  check(relay_port > 0, "the relay's port file");
  relay_host = "127.0.0.1:" + std::to_string(relay_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t count = 0;
  const std::string request =
      fuzz_loopback::expand(std::string_view(reinterpret_cast<const char*>(data), size), relay_host, "");
  empty_slots();
  const auto status = fuzz_loopback::answer_status(fuzz_loopback::exchange(relay_port, request));
  check_fill(request, status);
  if (++count % 256 == 0) check_still_serving();
  return 0;
}
