#include "platform/sysstats_linux_parts.h"

namespace platform::sysstats::linux_impl {

// Not read yet: the CPU readers come with the uploader's CPU gate.
std::optional<double> cpu_percent(std::chrono::milliseconds) { return std::nullopt; }
std::optional<int> cpu_count(bool) { return std::nullopt; }

}  // namespace platform::sysstats::linux_impl
