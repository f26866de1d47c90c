#pragma once
// The page's methods over the local records: the upload history, the event log, the login
// session and the pending account deletion. Each takes the records' services and the page's
// records as JSON; a method with nothing to answer returns nothing (null to the page).
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/vault.h"

namespace core::page_methods {

using json = nlohmann::ordered_json;

struct Records {
  platform::vault::Vault& vault;
  // The data folder; the empty path when the home folder could not be determined, which every
  // store answers as it answers any failure.
  std::filesystem::path data_dir;
};

json get_upload_history(Records& records);
void clear_upload_history(Records& records);
void record_upload(Records& records, const json& record);
void record_event(Records& records, const json& event);
json get_session(Records& records);
void save_session(Records& records, const json& session);
void clear_session(Records& records);
json get_deletion_pending(Records& records);
void set_deletion_pending(Records& records, const json& username);
void clear_deletion_pending(Records& records);

}  // namespace core::page_methods
