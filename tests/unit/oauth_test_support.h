#pragma once
// Shared pieces of the sign-in tests: a browser that must stay shut, emptying and reading the
// callback slots, reading the diagnostic log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.h"
#include "core/signin/signin.h"
#include "platform/os.h"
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

// A temporary home that also holds the diagnostic log: on Windows the log goes under
// LOCALAPPDATA rather than the home folder, so that is pointed into the temporary home too.
class SignInHome : public testsupport::TempHome {
 public:
  SignInHome() {
    if (platform::os::current_os() == platform::os::Os::windows) {
      local_app_data_.emplace("LOCALAPPDATA", (path() / "AppData" / "Local").string());
    }
  }

 private:
  std::optional<testsupport::ScopedEnv> local_app_data_;
};

// How the diagnostic log ends its lines on this system: CR LF on Windows, as text files there do.
inline std::string log_line_end() {
  return platform::os::current_os() == platform::os::Os::windows ? "\r\n" : "\n";
}

// The diagnostic log of a test under `home` ("" before its first line). A log outside the
// temporary home would be the user's own (or another test program's): a test failure.
inline std::string diag_log(const testsupport::TempHome& home) {
  const auto path = core::paths::diag_log_path();
  if (std::mismatch(home.path().begin(), home.path().end(), path.begin(), path.end()).first != home.path().end()) {
    ADD_FAILURE() << "the diagnostic log " << path << " is outside the temporary home " << home.path();
    return "";
  }
  return std::filesystem::exists(path) ? testsupport::read_file(path) : "";
}

}  // namespace oauth_test
