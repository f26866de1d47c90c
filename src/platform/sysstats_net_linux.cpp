#include "platform/sysstats_linux_parts.h"

namespace platform::sysstats::linux_impl {

// Not read yet: the counters come with the bridge's network-speed method.
std::optional<NetCounters> net_io_counters() { return std::nullopt; }

}  // namespace platform::sysstats::linux_impl
