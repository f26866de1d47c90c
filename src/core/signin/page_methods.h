#pragma once
// The page's side of browser sign-in: each method takes its arguments decoded, passes them on
// and returns the operation's result unchanged.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/signin/signin.h"

namespace core::signin::page_methods {

using json = nlohmann::ordered_json;

// The sign-in page's address. Throws std::invalid_argument for anything but text.
struct PageUrl {
  std::string text;
};
void from_json(const json& value, PageUrl& url);

// A time limit as the page wrote it; nothing when it gave null (the method's own default).
// Throws std::invalid_argument for anything but a number or null.
struct Timeout {
  std::optional<Seconds> given;
};
void from_json(const json& value, Timeout& timeout);

// The generation the page was given with the Tesla opening; nothing skips the check. Any value
// that is no whole int64 becomes one that never matches. Never throws.
struct Generation {
  std::optional<std::int64_t> value;
};
void from_json(const json& value, Generation& generation);

json open_google_signin(SignIn& signin, const PageUrl& url, const Timeout& timeout);
json open_apple_signin(SignIn& signin, const PageUrl& url, const Timeout& timeout);
json open_tesla_signin(SignIn& signin, const PageUrl& url);
json wait_for_tesla_callback(SignIn& signin, const Timeout& timeout, const Generation& generation);
json wait_for_reset_password_callback(SignIn& signin, const Timeout& timeout);
// The page's own line for the diagnostic log, tagged "[frontend]"; a value that is not text is
// written as JSON (stray bytes of a name as \udcXX rather than failing the call).
void log_diag(const json& msg);

}  // namespace core::signin::page_methods
