/*
 * Reports Linux as the current system, fixed at build time.
 */
#include "platform/os.h"

namespace platform::os {

Os current_os() { return Os::linux_os; }

}  // namespace platform::os
