/*
 * Builds the table through which the page reaches the program: every entry pairs a name and its
 * parameters with a function of the module that does the work, or with a small lambda when the
 * work needs this object itself. Start-up gathers the outside services, the constructor derives
 * the record and storage contexts from them and binds the entries to those contexts, and the host
 * then reads the finished table. All uploads share one cancel event, which the batch-start entry
 * clears and the cancel entry sets, so a batch has to be started before its uploads or an earlier
 * cancel still stands. The network speed is sampled here too, from two counter readings.
 */
#include "app/api.h"

#include <cstdint>
#include <thread>

#include "core/device.h"
#include "core/network_log.h"
#include "core/record_file.h"
#include "core/signin/page_methods.h"
#include "core/wallet/page_methods.h"
#include "platform/bridge_method.h"

namespace app::api {
namespace {

using platform::bridge::Method;
using platform::bridge::Param;
using platform::bridge::typed_method;

namespace records = core::page_methods;
namespace storage = core::storage::page_methods;
namespace signin = core::signin::page_methods;
namespace wallet = core::wallet::page_methods;

// The empty optional marks a parameter without a default, which is different from a default of
// JSON null.
Param required(const char* name) { return Param{name, std::nullopt}; }
// A `nullptr` passed here becomes a JSON null that counts as a real default, as for `thresholds`,
// while `cpu_limit` carries 60.
Param optional(const char* name, json value) { return Param{name, std::move(value)}; }

// A call that only sets or clears the upload event: it must work even when no thread can be had.
Method instant(Method method) {
  // The method is taken by value and handed back, so the call can wrap an entry right inside the
  // table's initializer list.
  method.instant = true;
  return method;
}

// Turns two readings of a running byte total into bytes per second.
std::int64_t per_second(std::uint64_t before, std::uint64_t after) {
  // A counter that went back (an interface removed) gives no speed rather than a wrapped one.
  if (after < before) return 0;
  // The factor 2 belongs to the 500 ms pause between the readings and must change with it:
  // 1,000,000 then 1,600,000 bytes is 600,000 in half a second, so 1,200,000 per second.
  return static_cast<std::int64_t>((after - before) * 2);
}

}  // namespace

Services system_services(core::signin::SignIn& signin) {
  // The values are matched to the fields by position, so their order has to follow the declaration
  // of `Services`. The clock is a function and gives the current time at each call, whereas the
  // data folder is determined once, here.
  return Services{platform::vault::system_vault(),
                  platform::sysstats::system_sysstats(),
                  platform::browser::system_browser(),
                  platform::webview::host(),
                  signin,
                  [] { return std::chrono::system_clock::now(); },
                  core::record_file::data_folder()};
}

json _network_speed(const platform::sysstats::SysStats& stats) {
  // One fallback serves a missing first reading, a missing second one and an exception, so the
  // page gets the same two keys in every case.
  const json zero = {{"upload", 0}, {"download", 0}};
  try {
    const auto before = stats.net_io_counters();
    if (!before) return zero;
    // This blocks the calling thread for the whole sample, so the method must not be marked
    // instant.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = stats.net_io_counters();
    if (!after) return zero;
    // Both directions come from the same pair of readings, and one that went backwards yields 0
    // without affecting the other.
    return {{"upload", per_second(before->bytes_sent, after->bytes_sent)},
            {"download", per_second(before->bytes_recv, after->bytes_recv)}};
  } catch (...) {
    return zero;
  }
}

// Members are initialized in the order of their declaration, not of this list: the cancel event
// comes first, then `services_`, then the two contexts that use them. The contexts read
// `services_` because the parameter has already been moved from. The table is filled last, in the
// body, as its entries use all of these. Some entries capture `this`, so the object must stay at
// its address, which the deleted copy operations ensure.
Api::Api(Services services)
    : services_(std::move(services)),
      records_{services_.vault, services_.data_dir},
      storage_{services_.sysstats, services_.clock, services_.data_dir, _cancel_upload} {
  // These name the objects that `services_` refers to, which outlive this object, so entries bound
  // to them do not depend on the constructor's locals.
  auto& browser = services_.browser;
  auto& sign_in = services_.signin;
  // Class order is the contract with the page: names, parameters and defaults as it knows them.
  table_ = {
      // Upload history and event log
      typed_method("get_upload_history", {}, &records::get_upload_history, records_),
      typed_method("clear_upload_history", {}, &records::clear_upload_history, records_),
      typed_method("record_upload", {required("record")}, &records::record_upload, records_),
      typed_method("record_event", {required("event")}, &records::record_event, records_),
      // Login session
      typed_method("get_session", {}, &records::get_session, records_),
      typed_method("save_session", {required("session")}, &records::save_session, records_),
      typed_method("clear_session", {}, &records::clear_session, records_),
      // Pending account deletion
      typed_method("get_deletion_pending", {}, &records::get_deletion_pending, records_),
      typed_method("set_deletion_pending", {required("username")}, &records::set_deletion_pending, records_),
      typed_method("clear_deletion_pending", {}, &records::clear_deletion_pending, records_),
      // Dashcam storage and uploads
      typed_method("get_drives", {}, &storage::get_drives, storage_),
      typed_method("list_files", {required("path")}, &storage::list_files, storage_),
      typed_method("list_all_files", {required("path")}, &storage::list_all_files, storage_),
      typed_method("is_drive_readable", {required("path")}, &storage::is_drive_readable, storage_),
      typed_method("check_tesla_structure", {required("path")}, &storage::check_tesla_structure, storage_),
      typed_method("scan_footage", {required("path")}, &storage::scan_footage, storage_),
      typed_method("prepare_upload_set", {required("minutes"), optional("thresholds", nullptr)},
                   &storage::prepare_upload_set, storage_),
      typed_method("list_deletable_footage", {required("path"), optional("older_than_days", nullptr)},
                   &storage::list_deletable_footage, storage_),
      typed_method("delete_footage", {required("paths")}, &storage::delete_footage, storage_),
      typed_method("get_network_speed", {}, [this] { return _network_speed(services_.sysstats); }),
      typed_method("get_device_mac", {}, &core::device::device_mac),
      typed_method("get_cpu_core_count", {}, &storage::get_cpu_core_count, storage_),
      instant(typed_method("start_upload_batch", {}, [this] { _cancel_upload.clear(); })),
      instant(typed_method("cancel_upload", {}, [this] { _cancel_upload.set(); })),
      typed_method("upload_file_bytes", {required("path"), required("presigned_url"), optional("cpu_limit", 60)},
                   &storage::upload_file_bytes, storage_),
      // Browser sign-in
      typed_method("open_google_signin", {required("url"), optional("timeout", 180)}, &signin::open_google_signin,
                   sign_in),
      typed_method("open_apple_signin", {required("url"), optional("timeout", 180)}, &signin::open_apple_signin,
                   sign_in),
      // Wallet
      typed_method("connect_phantom", {optional("timeout", 180)}, &wallet::connect_phantom, browser),
      typed_method("sign_phantom_transaction",
                   {required("transaction"), required("public_key"), optional("timeout", 180)},
                   &wallet::sign_phantom_transaction, browser),
      // Tesla linking, reset link, page log
      typed_method("open_tesla_signin", {required("url")}, &signin::open_tesla_signin, sign_in),
      typed_method("wait_for_tesla_callback", {optional("timeout", 300), optional("generation", nullptr)},
                   &signin::wait_for_tesla_callback, sign_in),
      typed_method("wait_for_reset_password_callback", {optional("timeout", 600)},
                   &signin::wait_for_reset_password_callback, sign_in),
      typed_method("log_diag", {required("msg")}, &signin::log_diag),
      // Network log
      typed_method("log_backend_call", {required("entry")}, &core::network_log::record),
      typed_method("get_network_log", {}, &core::network_log::get_log),
      typed_method("clear_network_log", {}, &core::network_log::clear),
      // The log window gets this very object, so both windows share the log and the upload event.
      typed_method("open_network_log_window", {}, [this] { core::network_log::open_window(*this, services_.host); }),
  };
}

// The reference is to the member itself, so it is valid only as long as this object; the table is
// not altered after construction.
const platform::bridge::MethodTable& Api::methods() const { return table_; }

}  // namespace app::api
