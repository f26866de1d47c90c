// The callback slots, the Tesla generation and the deliveries.
#include "core/signin/signin.h"
#include "core/logsafe.h"
#include "util/quoted.h"

namespace core::signin {

void CallbackSlot::deliver(const std::string& url, std::string_view line, std::optional<std::string_view> as_received) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    url_ = url;
  }
  // The held URL is decoded: its secrets are masked as such, blanks and quotes inside them too;
  // what the URL as received shows of them is masked before it is decoded the same way.
  const std::string shown =
      as_received ? normalize_percent_encoding(core::logsafe::redact_word(std::string(*as_received))) : url;
  _log(std::string(line) + util::quoted_literal(core::logsafe::redact_decoded_url(shown)));
  event_.set();  // after the store, so a woken waiter finds the URL
}

std::optional<std::string> CallbackSlot::peek() const {
  std::lock_guard<std::mutex> guard(lock_);
  return url_;
}

std::optional<std::string> CallbackSlot::take() {
  std::lock_guard<std::mutex> guard(lock_);
  return take_held();
}

std::optional<std::string> CallbackSlot::take_held() {
  auto url = std::move(url_);
  url_.reset();
  event_.clear();  // under the same hold: a later delivery sets it again
  return url;
}

void CallbackSlot::clear() {
  event_.clear();
  std::lock_guard<std::mutex> guard(lock_);
  url_.reset();
}

std::int64_t CallbackSlots::begin_tesla_attempt() {
  std::int64_t generation;
  {
    std::lock_guard<std::mutex> guard(tesla.lock_);
    generation = ++tesla_generation_;
    tesla.url_.reset();
  }
  tesla.event_.clear();
  return generation;
}

std::int64_t CallbackSlots::tesla_generation() const {
  std::lock_guard<std::mutex> guard(tesla.lock_);
  return tesla_generation_;
}

bool CallbackSlots::tesla_superseded(std::optional<std::int64_t> generation) const {
  if (!generation) return false;
  return *generation != tesla_generation();
}

TeslaTake CallbackSlots::take_tesla(std::optional<std::int64_t> generation) {
  std::lock_guard<std::mutex> guard(tesla.lock_);
  if (generation && *generation != tesla_generation_) return TeslaTake{true, std::nullopt};
  return TeslaTake{false, tesla.take_held()};
}

void SignIn::deliver_apple_callback(const std::string& url) { slots_.apple.deliver(url, "delivered callback: "); }

void SignIn::deliver_tesla_callback(const std::string& url, std::optional<std::string_view> as_received) {
  slots_.tesla.deliver(url, "delivered Tesla callback: ", as_received);
}

void SignIn::deliver_reset_password_callback(const std::string& url, std::optional<std::string_view> as_received) {
  slots_.reset_password.deliver(url, "delivered reset-password callback: ", as_received);
}

}  // namespace core::signin
