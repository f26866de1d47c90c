#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace util {

// A flag any thread can set, clear and test, and wait on. Setting it wakes every waiter: a
// waiter that was already waiting when it was set returns true even if another thread has
// cleared it again before this one got to run.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag_ = true;
      ++sets_;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_;
  }
  // How many times set() has been called; a mark for wait_since().
  std::uint64_t times_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_;
  }
  // True when the flag is set, or is set within `timeout`.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t mark = sets_;
    return cv_.wait_for(lock, timeout, [&] { return flag_ || sets_ != mark; });
  }
  // As wait_for, counting also every set() since `mark` (from times_set()): a wait made of
  // several slices misses no set that fell between two of them.
  template <class Rep, class Period>
  bool wait_since(std::uint64_t mark, std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return flag_ || sets_ != mark; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
  std::uint64_t sets_ = 0;
};

}  // namespace util
