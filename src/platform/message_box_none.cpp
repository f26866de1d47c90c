#include "platform/message_box.h"

namespace platform::message_box {

// Systems other than Windows leave start-up failures to the log and standard error.
void show_error(const std::string&, const std::string&) noexcept {}

}  // namespace platform::message_box
