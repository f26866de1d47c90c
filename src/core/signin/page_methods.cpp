/*
 * Turns the page's JSON arguments into typed values and hands them to the SignIn flows. The
 * from_json overloads differ in strictness: a bad url or timeout throws, while a bad generation
 * becomes a number that the wait later answers as superseded. A null timeout stays empty until the
 * method fills in its own default of 180, 300 or 600 seconds.
 */
#include "core/signin/page_methods.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/bridge_method.h"
#include "util/json_text.h"

namespace core::signin::page_methods {

void from_json(const json& value, PageUrl& url) {
  if (!value.is_string()) throw platform::bridge::wrong_argument("url", "text");
  url.text = value.get<std::string>();
}

void from_json(const json& value, Timeout& timeout) {
  timeout.given.reset();
  // Null never reaches Seconds::from_json, so its fallback is never used: the method's own is.
  if (value.is_null()) return;
  if (!value.is_number()) throw platform::bridge::wrong_argument("timeout", "a number of seconds or null");
  timeout.given = Seconds::from_json(value, 0);
}

// The counter starts at 0 and only grows, so -1 matches no attempt. 3 and 3.0 both give 3, while
// 2.5, "3" and true give -1.
void from_json(const json& value, Generation& generation) {
  if (value.is_null()) {
    // Null is the one input that turns the superseded check off.
    generation.value = std::nullopt;
  } else if (value.is_number_integer() && !value.is_number_unsigned()) {
    generation.value = value.get<std::int64_t>();
  } else if (value.is_number_unsigned() &&
             value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    generation.value = static_cast<std::int64_t>(value.get<std::uint64_t>());
  } else {
    generation.value = -1;
    if (value.is_number_float()) {
      // Converting a double outside the int64 range is undefined: range first, then wholeness.
      const double d = value.get<double>();
      // The upper bound is exclusive because 2^63 itself does not fit int64; NaN fails both
      // comparisons and keeps -1.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) {
        generation.value = static_cast<std::int64_t>(d);
      }
    }
  }
}

json open_google_signin(SignIn& signin, const PageUrl& url, const Timeout& timeout) {
  return signin.open_google_signin(url.text, timeout.given.value_or(180));
}

json open_apple_signin(SignIn& signin, const PageUrl& url, const Timeout& timeout) {
  return signin.open_apple_signin(url.text, timeout.given.value_or(180));
}

json open_tesla_signin(SignIn& signin, const PageUrl& url) { return signin.open_tesla_signin(url.text); }

json wait_for_tesla_callback(SignIn& signin, const Timeout& timeout, const Generation& generation) {
  return signin.wait_for_tesla_callback(timeout.given.value_or(300), generation.value);
}

json wait_for_reset_password_callback(SignIn& signin, const Timeout& timeout) {
  return signin.wait_for_reset_password_callback(timeout.given.value_or(600));
}

void log_diag(const json& msg) {
  // Text is logged bare, without the quotes a JSON dump would add.
  core::signin::_log("[frontend] " + (msg.is_string() ? msg.get<std::string>() : util::json_dump_carrying_bytes(msg)));
}

}  // namespace core::signin::page_methods
