/*
 * Each method here throws std::logic_error with its own name in the text and does nothing else, so
 * no record is read, written or cleared and no JSON value comes back.
 */
#include <stdexcept>

#include "core/api.h"

// Placeholder bodies until the operations behind these methods are built.
namespace core::api {

json Api::get_upload_history() { throw std::logic_error("get_upload_history is not available in this build"); }
// Clearing throws too instead of returning quietly, so a caller cannot take the history for
// emptied.
json Api::clear_upload_history() { throw std::logic_error("clear_upload_history is not available in this build"); }
// The parameter is unnamed and never looked at: null, an object or a malformed record all end in
// the same exception.
json Api::record_upload(const json&) { throw std::logic_error("record_upload is not available in this build"); }
json Api::record_event(const json&) { throw std::logic_error("record_event is not available in this build"); }
json Api::get_session() { throw std::logic_error("get_session is not available in this build"); }
json Api::save_session(const json&) { throw std::logic_error("save_session is not available in this build"); }
json Api::clear_session() { throw std::logic_error("clear_session is not available in this build"); }
// Does not call the function of the same name in core::deletion_pending, so a flag stored there is
// not visible through this method.
json Api::get_deletion_pending() { throw std::logic_error("get_deletion_pending is not available in this build"); }
json Api::set_deletion_pending(const json&) { throw std::logic_error("set_deletion_pending is not available in this build"); }
json Api::clear_deletion_pending() { throw std::logic_error("clear_deletion_pending is not available in this build"); }
json Api::log_backend_call(const json&) { throw std::logic_error("log_backend_call is not available in this build"); }
json Api::get_network_log() { throw std::logic_error("get_network_log is not available in this build"); }
json Api::clear_network_log() { throw std::logic_error("clear_network_log is not available in this build"); }
json Api::open_network_log_window() { throw std::logic_error("open_network_log_window is not available in this build"); }

}  // namespace core::api
