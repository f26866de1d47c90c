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

// The cap also turns infinity into a finite span, so adding it to a clock reading cannot overflow:
// 1e12 becomes 1e9 seconds, roughly 31 years.
std::chrono::duration<double> wait_span(double seconds) {
  if (!(seconds > 0)) return std::chrono::duration<double>(0);  // NaN and negatives: one look
  return std::chrono::duration<double>(std::min(seconds, kLongestWait));
}

}  // namespace

SignIn::SignIn(platform::browser::Browser& browser, platform::webview::Host* host) : browser_(browser), host_(host) {}

Seconds::Seconds(int v) : value(v), text(std::to_string(v)) {}
Seconds::Seconds(long long v) : value(static_cast<double>(v)), text(std::to_string(v)) {}
Seconds::Seconds(double v) : value(v), text(util::format_shortest(v)) {}

Seconds Seconds::from_json(const json& value, const Seconds& fallback) {
  if (value.is_null()) return fallback;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      Seconds s(static_cast<double>(value.get<std::uint64_t>()));
      // A double is exact only up to 2^53, so the text is rewritten from the integer:
      // 9007199254740993 is waited as ...992 but logged as ...993.
      s.text = std::to_string(value.get<std::uint64_t>());
      return s;
    }
    return Seconds(value.get<long long>());
  }
  if (value.is_number_float()) return Seconds(value.get<double>());
  throw std::invalid_argument("timeout must be a number of seconds or null");
}

// An error wins wherever it stands: "?code=a&error=denied" gives the error "denied". The unchecked
// dereference holds because extract_redirect_params returns nothing only when host patterns are
// passed. Empty text, which callers pass for an emptied slot, ends as "no params in callback".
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

SignInResult SignIn::open_apple_signin(const std::string& url, const Seconds& timeout) {
  CallbackSlot& slot = slots_.apple;
  // Must come before the browser opens: it drops an earlier attempt's return, and clearing later
  // could erase a quick new one.
  slot.clear();
  _log("opening system browser for " + util::quoted_literal(url));
  if (!browser_.open(url)) {
    _log("the system browser could not be opened (no browser was launched); waiting for the callback all the same");
  }
  if (!slot.event().wait_for(wait_span(timeout.value))) {
    _log("timed out after " + timeout.text + "s waiting for the signinwithapple:// callback");
    return json{{"ok", false}, {"error", "timed out"}};
  }
  // Read without taking: the slot stays filled until the next attempt empties it.
  return _callback_result(slot.peek().value_or(""));
}

// The slot is not emptied first, so a link delivered before this call is answered at once. Taking
// it clears the event, so the next wait needs a new delivery.
SignInResult SignIn::wait_for_reset_password_callback(const Seconds& timeout) {
  CallbackSlot& slot = slots_.reset_password;
  if (!slot.event().wait_for(wait_span(timeout.value))) {
    return json{{"ok", false}, {"error", "timed out"}};
  }
  return _callback_result(slot.take().value_or(""));
}

TeslaOpenResult SignIn::open_tesla_signin(const std::string& url) {
  // Raising the generation before the launch makes older waits end as superseded, even if the
  // browser then fails to open. The page passes the number back to wait_for_tesla_callback.
  const std::int64_t generation = slots_.begin_tesla_attempt();
  _log("opening system browser for Tesla linking " + util::quoted_literal(url));
  bool launched = false;
  try {
    launched = browser_.open(url);
  } catch (...) {
    _log("could not open the system browser: " + _failure_text(std::current_exception()));
    return json{{"ok", false}, {"error", "could not open browser"}};
  }
  if (!launched) return json{{"ok", false}, {"error", "could not open browser"}};
  return json{{"ok", true}, {"generation", generation}};
}

// Waits in slices of at most 0.25 seconds, because a newer attempt raises the generation without
// setting the event and is noticed only between slices.
SignInResult SignIn::wait_for_tesla_callback(const Seconds& timeout, std::optional<std::int64_t> generation) {
  const util::Event& event = slots_.tesla.event();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait_span(timeout.value));
  // A delivery between two slices that another waiter takes at once still wakes this one.
  const std::uint64_t mark = event.times_set();
  for (;;) {
    // Checked before any waiting, so a generation of -1 returns at once and leaves the slot alone.
    if (slots_.tesla_superseded(generation)) return json{{"ok", false}, {"error", "superseded"}};
    const std::chrono::duration<double> remaining = deadline - Clock::now();
    const auto slice = std::max(std::chrono::duration<double>(0), std::min(std::chrono::duration<double>(0.25), remaining));
    if (event.wait_since(mark, slice)) break;
    // Uses the time left before the slice: with 0.1 seconds left it waits 0.1, then loops for a
    // last zero-length look before timing out.
    if (remaining.count() <= 0) return json{{"ok", false}, {"error", "timed out"}};
  }
  // A new attempt may begin after the loop's check, so the generation is compared again under the
  // lock that takes the URL. If another waiter emptied the slot first, the result is "no params in
  // callback".
  const TeslaTake taken = slots_.take_tesla(generation);
  if (taken.superseded) return json{{"ok", false}, {"error", "superseded"}};
  return _callback_result(taken.url.value_or(""));
}

}  // namespace core::signin
