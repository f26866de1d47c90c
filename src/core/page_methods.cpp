/*
 * Forwards the page's calls to the stores behind them, picking the data folder or the vault out of
 * Records. It keeps no state of its own; locking and failure handling are left to the stores.
 */
#include "core/page_methods.h"

#include "core/deletion_pending.h"
#include "core/event_log.h"
#include "core/history.h"
#include "core/session_store.h"

namespace core::page_methods {
namespace {

// Turns an empty optional into JSON null, the page's form of "nothing there".
json or_null(std::optional<json> value) { return value ? std::move(*value) : json(nullptr); }

}  // namespace

json get_upload_history(Records& records) { return core::history::load_history(records.data_dir); }

void clear_upload_history(Records& records) { core::history::clear_history(records.data_dir); }

void record_upload(Records& records, const json& record) { core::history::record_upload(records.data_dir, record); }

void record_event(Records& records, const json& event) {
  // No data folder, no log file: the event is dropped as any failed append is.
  const auto log_path = records.data_dir.empty() ? std::filesystem::path() : records.data_dir / "event_log.jsonl";
  // The empty path is passed on purpose: joining the file name to an empty folder would give a
  // relative path in the current directory.
  core::event_log::record(event, log_path);
}

// Null covers a missing session as well as a vault that could not be read.
json get_session(Records& records) { return or_null(core::session_store::load_session(records.vault)); }

// The store logs a failed vault write without passing it on, so a normal return does not prove the
// session was kept.
void save_session(Records& records, const json& session) { core::session_store::save_session(records.vault, session); }

void clear_session(Records& records) { core::session_store::clear_session(records.vault); }

json get_deletion_pending(Records& records) {
  return or_null(core::deletion_pending::get_deletion_pending(records.data_dir));
}

void set_deletion_pending(Records& records, const json& username) {
  core::deletion_pending::set_deletion_pending(records.data_dir, username);
}

void clear_deletion_pending(Records& records) { core::deletion_pending::clear_deletion_pending(records.data_dir); }

}  // namespace core::page_methods
