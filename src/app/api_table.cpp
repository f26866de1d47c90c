/*
 * Connects the names the page can call to the methods of one Api object. The constructor fills a
 * table whose entries hold a name, the parameters in positional order and a handler that hands the
 * argument list to the matching member function. The handlers do no checking or conversion of
 * their own, so a wrong kind of value is dealt with in the method or in the operation behind it. A
 * new bridge method needs an entry here as well as its member function.
 */
#include "app/api.h"

namespace app::api {
namespace {

using platform::bridge::Method;
using platform::bridge::Param;
using Args = std::vector<json>;

// An empty default is what marks a parameter as one the page must pass.
Param required(const char* name) { return Param{name, std::nullopt}; }
// The default is stored even when it is JSON null: optional("thresholds", nullptr) holds a null
// value, which differs from the nullopt of a required parameter, so the argument may still be left
// out.
Param optional(const char* name, json value) { return Param{name, std::move(value)}; }

}  // namespace

// Handlers index their arguments unchecked, so the list must already hold one value per declared
// parameter, defaults included: upload_file_bytes reads a[2] even when the page gave only a path
// and a URL, and 60 has to stand there. An explicit null is a different case, and that method
// rejects it as not a number. The sign-in timeouts 180, 300 and 600 also appear in the methods
// themselves, so change both together. The handlers capture this, so a copied or moved Api would
// still call into the old object.
Api::Api(core::signin::SignIn& signin) : signin_(signin) {
  // Class order is the contract with the page: keep this table in declaration order.
  table_ = {
      {"get_upload_history", {}, [this](const Args&) { return get_upload_history(); }},
      {"clear_upload_history", {}, [this](const Args&) { return clear_upload_history(); }},
      {"record_upload", {required("record")}, [this](const Args& a) { return record_upload(a[0]); }},
      {"record_event", {required("event")}, [this](const Args& a) { return record_event(a[0]); }},
      {"get_session", {}, [this](const Args&) { return get_session(); }},
      {"save_session", {required("session")}, [this](const Args& a) { return save_session(a[0]); }},
      {"clear_session", {}, [this](const Args&) { return clear_session(); }},
      {"get_deletion_pending", {}, [this](const Args&) { return get_deletion_pending(); }},
      {"set_deletion_pending", {required("username")}, [this](const Args& a) { return set_deletion_pending(a[0]); }},
      {"clear_deletion_pending", {}, [this](const Args&) { return clear_deletion_pending(); }},
      {"get_drives", {}, [this](const Args&) { return get_drives(); }},
      {"list_files", {required("path")}, [this](const Args& a) { return list_files(a[0]); }},
      {"list_all_files", {required("path")}, [this](const Args& a) { return list_all_files(a[0]); }},
      {"is_drive_readable", {required("path")}, [this](const Args& a) { return is_drive_readable(a[0]); }},
      {"check_tesla_structure", {required("path")}, [this](const Args& a) { return check_tesla_structure(a[0]); }},
      {"scan_footage", {required("path")}, [this](const Args& a) { return scan_footage(a[0]); }},
      {"prepare_upload_set", {required("minutes"), optional("thresholds", nullptr)},
       [this](const Args& a) { return prepare_upload_set(a[0], a[1]); }},
      {"list_deletable_footage", {required("path"), optional("older_than_days", nullptr)},
       [this](const Args& a) { return list_deletable_footage(a[0], a[1]); }},
      {"delete_footage", {required("paths")}, [this](const Args& a) { return delete_footage(a[0]); }},
      {"get_network_speed", {}, [this](const Args&) { return get_network_speed(); }},
      {"get_device_mac", {}, [this](const Args&) { return get_device_mac(); }},
      {"get_cpu_core_count", {}, [this](const Args&) { return get_cpu_core_count(); }},
      {"start_upload_batch", {}, [this](const Args&) { return start_upload_batch(); }},
      {"cancel_upload", {}, [this](const Args&) { return cancel_upload(); }},
      {"upload_file_bytes", {required("path"), required("presigned_url"), optional("cpu_limit", 60)},
       [this](const Args& a) { return upload_file_bytes(a[0], a[1], a[2]); }},
      {"open_google_signin", {required("url"), optional("timeout", 180)},
       [this](const Args& a) { return open_google_signin(a[0], a[1]); }},
      {"open_apple_signin", {required("url"), optional("timeout", 180)},
       [this](const Args& a) { return open_apple_signin(a[0], a[1]); }},
      {"connect_phantom", {optional("timeout", 180)}, [this](const Args& a) { return connect_phantom(a[0]); }},
      {"sign_phantom_transaction", {required("transaction"), required("public_key"), optional("timeout", 180)},
       [this](const Args& a) { return sign_phantom_transaction(a[0], a[1], a[2]); }},
      {"open_tesla_signin", {required("url")}, [this](const Args& a) { return open_tesla_signin(a[0]); }},
      {"wait_for_tesla_callback", {optional("timeout", 300), optional("generation", nullptr)},
       [this](const Args& a) { return wait_for_tesla_callback(a[0], a[1]); }},
      {"wait_for_reset_password_callback", {optional("timeout", 600)},
       [this](const Args& a) { return wait_for_reset_password_callback(a[0]); }},
      {"log_diag", {required("msg")}, [this](const Args& a) { return log_diag(a[0]); }},
      {"log_backend_call", {required("entry")}, [this](const Args& a) { return log_backend_call(a[0]); }},
      {"get_network_log", {}, [this](const Args&) { return get_network_log(); }},
      {"clear_network_log", {}, [this](const Args&) { return clear_network_log(); }},
      {"open_network_log_window", {}, [this](const Args&) { return open_network_log_window(); }},
  };
}

// Hands out a reference to the member, not a copy, so it is valid only while this Api lives.
const platform::bridge::MethodTable& Api::methods() const { return table_; }

}  // namespace app::api
