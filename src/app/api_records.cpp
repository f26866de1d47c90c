#include "app/api.h"
#include "core/deletion_pending.h"
#include "core/event_log.h"
#include "core/history.h"
#include "core/network_log.h"
#include "core/session_store.h"
#include "platform/webview_host.h"

// The bridge methods of the local records: each forwards to its store and resolves as the store
// answers, or with null.
namespace app::api {

json Api::get_upload_history() { return core::history::load_history(); }

json Api::clear_upload_history() {
  core::history::clear_history();
  return nullptr;
}

json Api::record_upload(const json& record) {
  core::history::record_upload(record);
  return nullptr;
}

json Api::record_event(const json& event) {
  core::event_log::record(event);
  return nullptr;
}

json Api::get_session() {
  auto session = core::session_store::load_session();
  return session ? std::move(*session) : json(nullptr);
}

json Api::save_session(const json& session) {
  core::session_store::save_session(session);
  return nullptr;
}

json Api::clear_session() {
  core::session_store::clear_session();
  return nullptr;
}

json Api::get_deletion_pending() {
  auto pending = core::deletion_pending::get_deletion_pending();
  return pending ? std::move(*pending) : json(nullptr);
}

json Api::set_deletion_pending(const json& username) {
  core::deletion_pending::set_deletion_pending(username);
  return nullptr;
}

json Api::clear_deletion_pending() {
  core::deletion_pending::clear_deletion_pending();
  return nullptr;
}

json Api::log_backend_call(const json& entry) {
  core::network_log::record(entry);
  return nullptr;
}

json Api::get_network_log() { return core::network_log::get_log(); }

json Api::clear_network_log() {
  core::network_log::clear();
  return nullptr;
}

json Api::open_network_log_window() {
  // The log window gets this very object, so both windows share the log and the upload event.
  core::network_log::open_window(*this, platform::webview::host());
  return nullptr;
}

}  // namespace app::api
