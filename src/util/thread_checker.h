#pragma once
#include <atomic>
#include <cassert>
#include <thread>

namespace util {

// Remembers one thread and tells whether the caller runs on it: for code that only one thread may
// run (the GUI toolkit's calls), so that a call from elsewhere is caught where it happens instead
// of as a rare crash later. Bound to the creating thread; after detach() it binds to the next
// thread that asks. Safe from any thread.
class ThreadChecker {
 public:
  ThreadChecker() noexcept : bound_(std::this_thread::get_id()) {}

  bool called_on_valid_thread() const noexcept {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id bound;  // "no thread": a detached checker takes the caller's
    if (bound_.compare_exchange_strong(bound, self)) return true;
    return bound == self;
  }

  // For an object made on one thread and used on another from then on.
  void detach() noexcept { bound_.store(std::thread::id()); }

 private:
  mutable std::atomic<std::thread::id> bound_;
};

}  // namespace util

// The checks cost a little on every guarded call, so they exist in debug builds only: there the
// member is a ThreadChecker and a call on the wrong thread fails an assertion; with NDEBUG the
// member and the checks vanish and the program is as if they were never written.
//   ZENTU_THREAD_CHECKER(gui_thread_);              // a member declaration
//   ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread_);
//   ZENTU_DETACH_FROM_THREAD(gui_thread_);
#ifndef NDEBUG
#define ZENTU_THREAD_CHECKER(name) ::util::ThreadChecker name
#define ZENTU_DCHECK_CALLED_ON_VALID_THREAD(name) \
  assert((name).called_on_valid_thread() && "called on a thread other than the one " #name " is bound to")
#define ZENTU_DETACH_FROM_THREAD(name) (name).detach()
#else
#define ZENTU_THREAD_CHECKER(name) static_assert(true, "")
#define ZENTU_DCHECK_CALLED_ON_VALID_THREAD(name) ((void)0)
#define ZENTU_DETACH_FROM_THREAD(name) ((void)0)
#endif
