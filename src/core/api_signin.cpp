/*
 * Each method throws std::logic_error at once, naming itself, and leaves its arguments unread.
 */
#include <stdexcept>

#include "core/api.h"

// Placeholder bodies until the operations behind these methods are built.
namespace core::api {

json Api::open_google_signin(const json&, const json&) { throw std::logic_error("open_google_signin is not available in this build"); }
json Api::open_apple_signin(const json&, const json&) { throw std::logic_error("open_apple_signin is not available in this build"); }
json Api::open_tesla_signin(const json&) { throw std::logic_error("open_tesla_signin is not available in this build"); }
// Throws immediately rather than blocking, so a caller gets the exception without any waiting,
// whatever it passes.
json Api::wait_for_tesla_callback(const json&, const json&) { throw std::logic_error("wait_for_tesla_callback is not available in this build"); }
json Api::wait_for_reset_password_callback(const json&) { throw std::logic_error("wait_for_reset_password_callback is not available in this build"); }
// Writes nothing to the diagnostic log; the message passed in is dropped with the exception.
json Api::log_diag(const json&) { throw std::logic_error("log_diag is not available in this build"); }

}  // namespace core::api
