#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

// The device's own note that the user asked for the deletion of their account: one slot in
// deletion_pending.json, valid for seven days. Missing or malformed state reads as nothing pending;
// no operation fails its caller or logs.
namespace core::deletion_pending {

using json = nlohmann::ordered_json;

inline constexpr double EXPIRY_SECONDS = 604800;

// {"username": <stored name>} while a valid flag exists, else nothing.
std::optional<json> get_deletion_pending();
// Records a pending deletion for `username` (stored as given) now, replacing any earlier flag.
void set_deletion_pending(const json& username);
void clear_deletion_pending();

// The same in a given data folder (the empty path: none, which reads as nothing pending).
std::optional<json> get_deletion_pending(const std::filesystem::path& data_dir);
void set_deletion_pending(const std::filesystem::path& data_dir, const json& username);
void clear_deletion_pending(const std::filesystem::path& data_dir);

// Creates the data folder (that one level) when missing and returns the flag file's path.
std::filesystem::path _path();
std::filesystem::path _path(const std::filesystem::path& data_dir);

}  // namespace core::deletion_pending
