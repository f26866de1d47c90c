// The checks are compiled in as a debug build has them, whatever this build's type.
#undef NDEBUG
#include "util/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool on_another_thread(const util::ThreadChecker& checker) {
  bool valid = true;
  std::thread([&] { valid = checker.called_on_valid_thread(); }).join();
  return valid;
}

TEST(ThreadChecker, BoundToTheCreatingThreadOrAfterDetachToTheNextCaller) {
  util::ThreadChecker checker;
  EXPECT_TRUE(checker.called_on_valid_thread());
  EXPECT_FALSE(on_another_thread(checker));

  checker.detach();
  EXPECT_TRUE(on_another_thread(checker));  // binds that thread, which has ended since
  EXPECT_FALSE(checker.called_on_valid_thread());
}

struct GuiOnly {
  GuiOnly() { ZENTU_DETACH_FROM_THREAD(gui_thread); }
  void touch() { ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread); }
  ZENTU_THREAD_CHECKER(gui_thread);
};

TEST(ThreadCheckerDeathTest, ACheckedCallFromAnotherThreadFailsInADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GuiOnly object;
  object.touch();  // binds this thread
  object.touch();
  EXPECT_DEATH(std::thread([&] { object.touch(); }).join(), "gui_thread");
}

}  // namespace
