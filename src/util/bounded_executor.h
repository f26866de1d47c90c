#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace util {

// A pool of at most `max_threads` threads that grows on demand and never makes work wait for a
// busy thread: a task runs at once on an idle thread or on one started for it, or is refused.
// A quick task therefore never sits behind slow ones; the price is that past the ceiling work is
// turned away rather than kept for later, so the caller can say so instead of hanging. With
// kNoCeiling the only limit is the system's: work is refused only when it refuses a thread.
// An idle thread waits `keep_idle` for more work and then ends (zero: it ends after its task).
// Every member may be called from any thread; the destructor waits for the running tasks and
// joins every thread, so a task must not wait for the executor's own destruction.
class BoundedExecutor {
 public:
  static constexpr std::size_t kNoCeiling = std::numeric_limits<std::size_t>::max();

  BoundedExecutor(std::size_t max_threads, std::chrono::milliseconds keep_idle);
  ~BoundedExecutor();
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Starts `task` (which must not throw; a throw is swallowed) at once on a thread of its own.
  // False when all max_threads are busy (never with kNoCeiling) or no thread could be started,
  // with the reason in `why`; `task` then never runs. Never throws.
  bool try_run(std::function<void()> task, std::string* why = nullptr) noexcept;

  std::size_t max_threads() const { return max_threads_; }
  // Threads alive now, busy or idle.
  std::size_t thread_count() const;

 private:
  using Threads = std::list<std::thread>;
  void work(Threads::iterator self, std::function<void()> task) noexcept;
  void join_retired() noexcept;

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_idle_;
  mutable std::mutex mutex_;
  std::condition_variable handed_over_;
  std::deque<std::function<void()>> handed_;  // given to idle threads, not yet taken
  std::size_t unclaimed_idle_ = 0;            // idle threads that no handed task is meant for
  Threads threads_;                           // running or idle
  Threads retired_;                           // ended their work, joined on the next start
  bool stopping_ = false;
};

// Inside a catch block: why a thread could not be started (the exception's what(), or
// "unknown fault"), written to `why` when given.
void note_start_failure(std::string* why) noexcept;

}  // namespace util
