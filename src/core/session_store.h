#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/vault.h"

// The page's login session, kept in the credential vault and nowhere else. Without a vault back
// end of an allowed kind the session is not kept at all. A plain session.json left by earlier
// versions is taken over once and deleted on every call.
namespace core::session_store {

using json = nlohmann::ordered_json;

inline constexpr const char* SERVICE = "network.brelt.corvaz";
inline constexpr const char* ACCOUNT = "session";
inline constexpr std::size_t CHUNK_CHARS = 1000;
inline constexpr int MAX_CHUNKS = 32;

// The session object, or nothing. Never fails: vault failures, missing back ends and bad stored
// data read as no session (logged to the diagnostic log where a failure is worth a line).
std::optional<json> load_session(platform::vault::Vault& vault);
// Stores the page's session value. Never fails.
void save_session(platform::vault::Vault& vault, const json& session);
// Removes the stored session. Never fails.
void clear_session(platform::vault::Vault& vault);

// The same against the system's vault.
std::optional<json> load_session();
void save_session(const json& session);
void clear_session();

// Exposed for tests of the rules; not part of the store's use.
bool _is_allowed_kind(platform::vault::Kind kind);
std::string _chunk_service(int i);
std::string _session_text(const json& session);
std::optional<json> _decode(const std::optional<std::string>& raw);
// For a decoded main entry: nothing when it is not a chunk header, its count when valid, else 0.
std::optional<int> _chunk_count(const std::optional<json>& stored);
std::filesystem::path _legacy_path();

}  // namespace core::session_store
