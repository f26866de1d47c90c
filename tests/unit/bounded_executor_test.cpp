/*
 * Checks util::BoundedExecutor under load and at rest: each accepted task runs exactly once, a
 * refusal gives its reason, and the thread count stays within the ceiling. Tasks report through
 * atomics or a promise, and the executor's destructor is what guarantees that accepted work is
 * done before the totals are compared.
 */
#include "util/bounded_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls each millisecond for up to ten seconds, since threads end at a time the test cannot know.
// Gives false on timeout, so the caller can add its own message.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BoundedExecutor, UnderChurnEveryAcceptedTaskRunsOnceAndNoMoreThanTheCeilingRunAtOnce) {
  // Threads end after a millisecond idle, so handing work to idle threads races with their end.
  // Without a ceiling nothing is refused: the system starts every thread asked for here.
  for (const std::size_t ceiling : {std::size_t{3}, util::BoundedExecutor::kNoCeiling}) {
    SCOPED_TRACE(ceiling);
    std::atomic<int> accepted{0}, refused{0}, ran{0}, running{0}, most{0};
    {
      util::BoundedExecutor executor(ceiling, 1ms);
      std::vector<std::thread> submitters;
      for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
          for (int i = 0; i < 400; ++i) {
            std::string why;
            const bool ok = executor.try_run(
                [&, i] {
                  const int now = ++running;
                  // Raises `most` to `now` unless another task has stored more. A failed exchange
                  // reloads `seen`, so the loop ends once `now` is no longer larger.
                  for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                  }
                  if (i % 7 == 0) std::this_thread::sleep_for(200us);
                  ++ran;
                  --running;
                },
                &why);
            if (ok) {
              ++accepted;
            } else {
              ++refused;
              // Only the ceiling of 3 may refuse; without a ceiling any refusal fails here too.
              EXPECT_EQ(why, "all 3 threads are busy");
            }
            if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // let idle threads end now and then
            EXPECT_LE(executor.thread_count(), ceiling);
          }
        });
      }
      for (auto& s : submitters) s.join();
    }  // the executor waits for what it accepted
    // 4 submitters times 400 tries.
    EXPECT_EQ(accepted + refused, 1600);
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(ran, accepted);
    EXPECT_LE(static_cast<std::size_t>(most.load()), ceiling);
    if (ceiling == util::BoundedExecutor::kNoCeiling) {
      EXPECT_EQ(refused, 0);
    }
  }
}

TEST(BoundedExecutor, IdleThreadsEndAndLaterWorkGetsANewOne) {
  util::BoundedExecutor executor(2, 10ms);
  for (int round = 0; round < 2; ++round) {
    std::promise<std::thread::id> where;
    ASSERT_TRUE(executor.try_run([&] { where.set_value(std::this_thread::get_id()); }));
    EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
    // Reaching zero threads makes the next round start a new one, and also keeps `where` alive
    // until the task has finished with it.
    EXPECT_TRUE(eventually([&] { return executor.thread_count() == 0; })) << "round " << round;
  }
}

}  // namespace
