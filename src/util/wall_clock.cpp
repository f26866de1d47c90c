/*
 * Reads the system clock, so the value can jump when the clock is set.
 */
#include "util/wall_clock.h"

#include <chrono>

namespace util::wall_clock {

double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

}  // namespace util::wall_clock
