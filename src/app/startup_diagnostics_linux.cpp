#include "app/startup_diagnostics.h"

namespace app {

// Linux has no Windows web-view runtime to look for.
std::optional<WindowsRuntimeProbe> _platform_runtime_probe() { return std::nullopt; }

}  // namespace app
