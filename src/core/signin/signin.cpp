// Apple sign-in, Tesla linking and the reset-link wait: each empties (or not) its slot, waits
// on the slot's event and turns the taken URL into a result for the page.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/signin/signin.h"
#include "util/number_format.h"
#include "util/quoted.h"

namespace core::signin {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any wait, short enough to stay clear of clock overflow.
constexpr double kLongestWait = 1e9;

std::chrono::duration<double> wait_span(double seconds) {
  if (!(seconds > 0)) return std::chrono::duration<double>(0);  // NaN and negatives: one look
  return std::chrono::duration<double>(std::min(seconds, kLongestWait));
}

std::optional<std::string> take(std::optional<std::string>& held, std::mutex& lock, util::Event& event) {
  std::lock_guard<std::mutex> guard(lock);
  auto url = std::move(held);
  held.reset();
  event.clear();  // under the same hold: a later delivery sets it again
  return url;
}

}  // namespace

Seconds::Seconds(int v) : value(v), text(std::to_string(v)) {}
Seconds::Seconds(long long v) : value(static_cast<double>(v)), text(std::to_string(v)) {}
Seconds::Seconds(double v) : value(v), text(util::format_shortest(v)) {}

Seconds Seconds::from_json(const json& value, const Seconds& fallback) {
  if (value.is_null()) return fallback;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      Seconds s(static_cast<double>(value.get<std::uint64_t>()));
      s.text = std::to_string(value.get<std::uint64_t>());
      return s;
    }
    return Seconds(value.get<long long>());
  }
  if (value.is_number_float()) return Seconds(value.get<double>());
  throw std::invalid_argument("timeout must be a number of seconds, got " + value.dump());
}

SignInResult _callback_result(std::string_view taken_text) {
  const auto params = *extract_redirect_params(taken_text);
  for (const auto& [key, value] : params) {
    if (key == "error") return json{{"ok", false}, {"error", value}};
  }
  if (params.empty()) return json{{"ok", false}, {"error", "no params in callback"}};
  json map = json::object();
  for (const auto& [key, value] : params) map[key] = value;
  return json{{"ok", true}, {"params", std::move(map)}};
}

SignInResult open_apple_signin(const std::string& url, const Seconds& timeout, platform::browser::Browser& browser) {
  _apple_callback_event.clear();
  {
    std::lock_guard<std::mutex> guard(_apple_callback_lock);
    _apple_callback_url.reset();
  }
  _log("opening system browser for " + util::quoted_literal(url));
  if (!browser.open(url)) {
    _log("the system browser could not be opened (no browser was launched); waiting for the callback all the same");
  }
  if (!_apple_callback_event.wait_for(wait_span(timeout.value))) {
    _log("timed out after " + timeout.text + "s waiting for the signinwithapple:// callback");
    return json{{"ok", false}, {"error", "timed out"}};
  }
  std::string taken;
  {
    // Read without taking: the slot stays filled until the next attempt empties it.
    std::lock_guard<std::mutex> guard(_apple_callback_lock);
    taken = _apple_callback_url.value_or("");
  }
  return _callback_result(taken);
}

SignInResult wait_for_reset_password_callback(const Seconds& timeout) {
  if (!_reset_password_callback_event.wait_for(wait_span(timeout.value))) {
    return json{{"ok", false}, {"error", "timed out"}};
  }
  const auto url = take(_reset_password_callback_url, _reset_password_callback_lock, _reset_password_callback_event);
  return _callback_result(url.value_or(""));
}

TeslaOpenResult open_tesla_signin(const std::string& url, platform::browser::Browser& browser) {
  std::int64_t generation;
  {
    std::lock_guard<std::mutex> guard(_tesla_callback_lock);
    generation = ++_tesla_generation;
    _tesla_callback_url.reset();
  }
  _tesla_callback_event.clear();
  _log("opening system browser for Tesla linking " + util::quoted_literal(url));
  bool launched = false;
  try {
    launched = browser.open(url);
  } catch (...) {
    _log("could not open the system browser: " + _failure_text(std::current_exception()));
    return json{{"ok", false}, {"error", "could not open browser"}};
  }
  if (!launched) return json{{"ok", false}, {"error", "could not open browser"}};
  return json{{"ok", true}, {"generation", generation}};
}

SignInResult wait_for_tesla_callback(const Seconds& timeout, std::optional<std::int64_t> generation) {
  const auto superseded = [&] {
    if (!generation) return false;
    std::lock_guard<std::mutex> guard(_tesla_callback_lock);
    return *generation != _tesla_generation;
  };
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait_span(timeout.value));
  // A delivery between two slices that another waiter takes at once still wakes this one.
  const std::uint64_t mark = _tesla_callback_event.times_set();
  for (;;) {
    if (superseded()) return json{{"ok", false}, {"error", "superseded"}};
    const std::chrono::duration<double> remaining = deadline - Clock::now();
    const auto slice = std::max(std::chrono::duration<double>(0), std::min(std::chrono::duration<double>(0.25), remaining));
    if (_tesla_callback_event.wait_since(mark, slice)) break;
    if (remaining.count() <= 0) return json{{"ok", false}, {"error", "timed out"}};
  }
  std::optional<std::string> url;
  {
    std::lock_guard<std::mutex> guard(_tesla_callback_lock);
    if (generation && *generation != _tesla_generation) return json{{"ok", false}, {"error", "superseded"}};
    url = std::move(_tesla_callback_url);
    _tesla_callback_url.reset();
    _tesla_callback_event.clear();
  }
  return _callback_result(url.value_or(""));
}

}  // namespace core::signin
