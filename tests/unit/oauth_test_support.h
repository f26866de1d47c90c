#pragma once
// Shared pieces of the sign-in tests: a browser that must stay shut, emptying and reading the
// callback slots, reading the diagnostic log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/signin/signin.h"
#include "support/test_env.h"

namespace oauth_test {

// Stands in for the browser where a test opens none: an open is a test failure.
class UnusedBrowser : public platform::browser::Browser {
 public:
  bool open(const std::string& url) override {
    ADD_FAILURE() << "unexpected browser open: " << url;
    return false;
  }
};

// Empties every slot, for a suite whose sign-in object is shared with a relay that lives for
// the whole test program.
inline void empty_slots(core::signin::CallbackSlots& slots) {
  for (core::signin::CallbackSlot* slot : {&slots.apple, &slots.tesla, &slots.reset_password}) slot->clear();
}

// What a slot holds, read under its lock: a delivery from the relay's thread reaches the test
// through a socket, which orders nothing a thread checker can see.
inline std::string held(const core::signin::CallbackSlot& slot, const char* none = "") {
  return slot.peek().value_or(none);
}

inline bool any_slot_filled(const core::signin::CallbackSlots& slots) {
  return slots.apple.event().is_set() || slots.tesla.event().is_set() || slots.reset_password.event().is_set();
}

// The diagnostic log under a temporary home ("" before its first line).
inline std::string diag_log(const testsupport::TempHome& home) {
  const auto path = home.data_dir() / "startup.log";
  return std::filesystem::exists(path) ? testsupport::read_file(path) : "";
}

}  // namespace oauth_test
