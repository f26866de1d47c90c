/*
 * Reports `other` for systems without a value of their own.
 */
#include "platform/os.h"

namespace platform::os {

Os current_os() { return Os::other; }

}  // namespace platform::os
