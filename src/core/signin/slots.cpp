// The three callback slots and their deliveries.
#include "core/signin/signin.h"
#include "core/logsafe.h"
#include "util/quoted.h"

namespace core::signin {

util::Event _apple_callback_event;
std::optional<std::string> _apple_callback_url;
std::mutex _apple_callback_lock;

util::Event _tesla_callback_event;
std::optional<std::string> _tesla_callback_url;
std::mutex _tesla_callback_lock;

util::Event _reset_password_callback_event;
std::optional<std::string> _reset_password_callback_url;
std::mutex _reset_password_callback_lock;

std::int64_t _tesla_generation = 0;

namespace {

void deliver(util::Event& event, std::optional<std::string>& held, std::mutex& lock, const char* what,
             const std::string& url) {
  {
    std::lock_guard<std::mutex> guard(lock);
    held = url;
  }
  // The held URL is decoded: its secrets are masked as such, blanks and quotes inside them too.
  _log(what + util::quoted_literal(core::logsafe::redact_decoded_url(url)));
  event.set();  // after the store, so a woken waiter finds the URL
}

}  // namespace

void deliver_apple_callback(const std::string& url) {
  deliver(_apple_callback_event, _apple_callback_url, _apple_callback_lock, "delivered callback: ", url);
}

void deliver_tesla_callback(const std::string& url) {
  deliver(_tesla_callback_event, _tesla_callback_url, _tesla_callback_lock, "delivered Tesla callback: ", url);
}

void deliver_reset_password_callback(const std::string& url) {
  deliver(_reset_password_callback_event, _reset_password_callback_url, _reset_password_callback_lock,
          "delivered reset-password callback: ", url);
}

}  // namespace core::signin
