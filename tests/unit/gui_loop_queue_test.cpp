/*
 * Queues callables on GLib's default main context and pumps it by hand, checking that they run
 * once, in queue order, and are destroyed whether they ran, threw or were removed beforehand.
 */
#include "platform/gui_loop_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <stdexcept>

namespace {

// Runs what the default main context has ready, without blocking.
void run_ready() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(GuiLoopQueue, TheQueuedFunctionIsDestroyedWhetherItRanOrNot) {
  struct Case {
    const char* what;
    bool removed_before_the_loop_runs;
    bool throws;
  };
  const Case cases[] = {{"ran", false, false}, {"ran and threw", false, true}, {"never ran", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    // The init capture moves the only strong reference into the closure, so watch expires once the
    // last copy of the closure is destroyed.
    const unsigned id = platform::webview::queue_on_gui_loop([held = std::move(held), throws = c.throws] {
      ++*held;
      if (throws) throw std::runtime_error("window gone");
    });
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(watch.expired());  // the source holds it until then
    if (c.removed_before_the_loop_runs) {
      EXPECT_TRUE(g_source_remove(id));
    }
    run_ready();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(GuiLoopQueue, QueuedFunctionsRunOnceInTheirOrder) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) platform::webview::queue_on_gui_loop([&order, i] { order.push_back(i); });
  run_ready();
  // A source still attached after its first run would fire again here and add a fourth entry to
  // order.
  run_ready();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
