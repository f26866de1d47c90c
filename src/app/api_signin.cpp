#include <cmath>
#include <limits>

#include "app/api.h"
#include "core/signin/signin.h"
#include "util/json_text.h"

// The page's side of browser sign-in: each method passes its arguments on and returns the
// operation's result unchanged.
namespace app::api {
namespace {

namespace ob = core::signin;

// Stray bytes of a name in the message are written as \udcXX rather than failing the call.
std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : util::json_dump_carrying_bytes(value);
}

// The page passes the generation it was given; any other kind of value never matches.
std::optional<std::int64_t> generation_of(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_float()) {
    // Converting a double outside the int64 range is undefined: range first, then wholeness.
    const double d = value.get<double>();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  }
  return -1;
}

std::string url_of(const json& value) {
  if (!value.is_string()) throw std::invalid_argument("url must be a text, got " + value.dump());
  return value.get<std::string>();
}

}  // namespace

json Api::open_google_signin(const json& url, const json& timeout) {
  return signin_.open_google_signin(url_of(url), ob::Seconds::from_json(timeout, 180));
}

json Api::open_apple_signin(const json& url, const json& timeout) {
  return signin_.open_apple_signin(url_of(url), ob::Seconds::from_json(timeout, 180));
}

json Api::open_tesla_signin(const json& url) { return signin_.open_tesla_signin(url_of(url)); }

json Api::wait_for_tesla_callback(const json& timeout, const json& generation) {
  return signin_.wait_for_tesla_callback(ob::Seconds::from_json(timeout, 300), generation_of(generation));
}

json Api::wait_for_reset_password_callback(const json& timeout) {
  return signin_.wait_for_reset_password_callback(ob::Seconds::from_json(timeout, 600));
}

json Api::log_diag(const json& msg) {
  ob::_log("[frontend] " + text_of(msg));
  return nullptr;
}

}  // namespace app::api
