#pragma once
// Shared pieces of the sign-in tests: emptying the callback slots, reading the diagnostic log.
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

#include "core/signin/signin.h"
#include "support/test_env.h"

namespace oauth_test {

inline void empty_slots() {
  namespace ob = core::signin;
  // Under each slot's lock, as the deliveries write them from the relay's thread.
  const std::pair<std::optional<std::string>*, std::mutex*> slots[] = {
      {&ob::_apple_callback_url, &ob::_apple_callback_lock},
      {&ob::_tesla_callback_url, &ob::_tesla_callback_lock},
      {&ob::_reset_password_callback_url, &ob::_reset_password_callback_lock}};
  for (const auto& [url, lock] : slots) {
    std::lock_guard<std::mutex> guard(*lock);
    url->reset();
  }
  ob::_apple_callback_event.clear();
  ob::_tesla_callback_event.clear();
  ob::_reset_password_callback_event.clear();
}

// What a slot holds, read under its lock: a delivery from the relay's thread reaches the test
// through a socket, which orders nothing a thread checker can see.
inline std::string held(const std::optional<std::string>& url, std::mutex& lock, const char* none = "") {
  std::lock_guard<std::mutex> guard(lock);
  return url.value_or(none);
}

inline bool any_slot_filled() {
  namespace ob = core::signin;
  return ob::_apple_callback_event.is_set() || ob::_tesla_callback_event.is_set() ||
         ob::_reset_password_callback_event.is_set();
}

// The diagnostic log under a temporary home ("" before its first line).
inline std::string diag_log(const testsupport::TempHome& home) {
  const auto path = home.data_dir() / "startup.log";
  return std::filesystem::exists(path) ? testsupport::read_file(path) : "";
}

}  // namespace oauth_test
