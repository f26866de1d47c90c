#include "util/bounded_executor.h"

#include <exception>
#include <utility>

namespace util {

BoundedExecutor::BoundedExecutor(std::size_t max_threads, std::chrono::milliseconds keep_idle)
    : max_threads_(max_threads), keep_idle_(keep_idle) {}

BoundedExecutor::~BoundedExecutor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  handed_over_.notify_all();
  // Once stopping, no thread moves itself between the lists, so they can be read unlocked.
  for (auto* list : {&threads_, &retired_}) {
    for (auto& thread : *list) {
      if (thread.joinable()) thread.join();
    }
  }
}

bool BoundedExecutor::try_run(std::function<void()> task, std::string* why) noexcept {
  try {
    join_retired();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      if (why) *why = "the executor is stopping";
      return false;
    }
    if (unclaimed_idle_ > 0) {
      handed_.push_back(std::move(task));
      --unclaimed_idle_;
      handed_over_.notify_one();
      return true;
    }
    if (threads_.size() >= max_threads_) {
      if (why) *why = "all " + std::to_string(max_threads_) + " threads are busy";
      return false;
    }
    const auto self = threads_.emplace(threads_.end());
    try {
      *self = std::thread(&BoundedExecutor::work, this, self, std::move(task));
    } catch (...) {
      threads_.erase(self);
      throw;
    }
    return true;
  } catch (...) {
    note_start_failure(why);
  }
  return false;
}

void note_start_failure(std::string* why) noexcept {
  if (!why) return;
  try {
    throw;
  } catch (const std::exception& e) {
    *why = e.what();
  } catch (...) {
    *why = "unknown fault";
  }
}

std::size_t BoundedExecutor::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void BoundedExecutor::work(Threads::iterator self, std::function<void()> task) noexcept {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task that throws broke its promise; the thread stays usable for the next one.
    }
    task = nullptr;  // its captures go now, outside the lock
    lock.lock();
    ++unclaimed_idle_;
    handed_over_.wait_for(lock, keep_idle_, [this] { return stopping_ || !handed_.empty(); });
    if (!handed_.empty()) {
      task = std::move(handed_.front());
      handed_.pop_front();
      lock.unlock();
      continue;
    }
    // Idle for keep_idle with nothing handed over (or stopping): this thread ends. Every idle
    // thread is either unclaimed or has a handed task waiting, so the count is at least one.
    --unclaimed_idle_;
    if (!stopping_) retired_.splice(retired_.end(), threads_, self);
    return;
  }
}

void BoundedExecutor::join_retired() noexcept {
  try {
    Threads done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done.splice(done.end(), retired_);
    }
    // They have left their work loop; the joins only wait for them to return.
    for (auto& thread : done) {
      if (!thread.joinable()) continue;
      try {
        thread.join();
      } catch (...) {
        thread.detach();
      }
    }
  } catch (...) {
  }
}

}  // namespace util
