#pragma once

namespace util::wall_clock {

// The current time in seconds since the Unix epoch, with the fraction of a second.
double now_seconds();

}  // namespace util::wall_clock
