#pragma once
#include <nlohmann/json.hpp>

#include "platform/bridge.h"
#include "platform/sysstats.h"
#include "util/event.h"

namespace core::signin {
class SignIn;
}

namespace app::api {

using json = nlohmann::ordered_json;

// The page's bridge object. Every public method below is offered to the page, in this order,
// by methods(); each runs on a thread of its own and forwards to one operation. Methods without
// a result return null. Faults are not caught here: the host rejects the page's call.
class Api : public platform::bridge::Bridge {
 public:
  // `signin` serves the sign-in methods; it must outlive this object.
  explicit Api(core::signin::SignIn& signin);

  // Upload history and event log (api_records.cpp)
  json get_upload_history();
  json clear_upload_history();
  json record_upload(const json& record);
  json record_event(const json& event);
  // Login session (api_records.cpp)
  json get_session();
  json save_session(const json& session);
  json clear_session();
  // Pending account deletion (api_records.cpp)
  json get_deletion_pending();
  json set_deletion_pending(const json& username);
  json clear_deletion_pending();
  // Dashcam storage and uploads (api_storage.cpp)
  json get_drives();
  json list_files(const json& path);
  json list_all_files(const json& path);
  json is_drive_readable(const json& path);
  json check_tesla_structure(const json& path);
  json scan_footage(const json& path);
  json prepare_upload_set(const json& minutes, const json& thresholds);
  json list_deletable_footage(const json& path, const json& older_than_days);
  json delete_footage(const json& paths);
  json get_network_speed();
  json get_device_mac();
  json get_cpu_core_count();
  json start_upload_batch();
  json cancel_upload();
  json upload_file_bytes(const json& path, const json& presigned_url, const json& cpu_limit);
  // Browser sign-in (api_signin.cpp)
  json open_google_signin(const json& url, const json& timeout);
  json open_apple_signin(const json& url, const json& timeout);
  // Wallet (api_wallet.cpp)
  json connect_phantom(const json& timeout);
  json sign_phantom_transaction(const json& transaction, const json& public_key, const json& timeout);
  // Tesla linking, reset link, page log (api_signin.cpp)
  json open_tesla_signin(const json& url);
  json wait_for_tesla_callback(const json& timeout, const json& generation);
  json wait_for_reset_password_callback(const json& timeout);
  json log_diag(const json& msg);
  // Network log (api_records.cpp)
  json log_backend_call(const json& entry);
  json get_network_log();
  json clear_network_log();
  json open_network_log_window();

  // The method table in class order (api_table.cpp).
  const platform::bridge::MethodTable& methods() const override;

  // The one upload-cancellation event shared by every upload of every window.
  util::Event _cancel_upload;

 private:
  core::signin::SignIn& signin_;
  platform::bridge::MethodTable table_;
};

// The network-speed sample over given statistics: two readings half a second apart, in bytes per
// second; {"upload": 0, "download": 0} when the counters cannot be read. Never throws.
json _network_speed(const platform::sysstats::SysStats& stats);

}  // namespace app::api
