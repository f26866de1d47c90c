#include "core/session_store.h"

#include <mutex>
#include <vector>

#include "core/logger.h"
#include "core/paths.h"
#include "core/record_file.h"
#include "util/json_text.h"
#include "util/type_name.h"

namespace core::session_store {
namespace {

using platform::vault::Backend;
using platform::vault::Kind;
using platform::vault::Vault;

// Serialises the three operations, each for its whole run (the migration included).
std::mutex store_mutex;

// Messages carry fixed texts and failure names and texts only, never session data (and are
// masked all the same, like every diagnostic line).
constexpr Logger kLog{"[session_store] "};

void _log(const std::string& msg) { kLog(msg); }

std::string failure_text(const std::exception& e) { return util::type_name(e) + " " + e.what(); }

std::optional<Backend> _secure_backend(Vault& vault) {
  try {
    Backend current = vault.current_backend();
    // A chain is never a candidate itself, only its members in order.
    std::vector<Backend> candidates;
    if (current.kind == Kind::chain) {
      candidates = current.members;
    } else {
      candidates.push_back(std::move(current));
    }
    for (auto& candidate : candidates) {
      if (_is_allowed_kind(candidate.kind)) return std::move(candidate);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    _log("no secure keyring backend: " + util::type_name(e));
    return std::nullopt;
  }
}

void _write(Vault& vault, const Backend& backend, const json& session) {
  const std::string text = _session_text(session);
  if (text.size() <= CHUNK_CHARS) {
    vault.write(backend, SERVICE, ACCOUNT, text);
    return;
  }
  const std::size_t n = (text.size() + CHUNK_CHARS - 1) / CHUNK_CHARS;
  for (std::size_t i = 0; i < n; ++i) {
    vault.write(backend, _chunk_service(static_cast<int>(i)), ACCOUNT, text.substr(i * CHUNK_CHARS, CHUNK_CHARS));
  }
  // The header goes last, so a write cut short never leaves a header naming missing chunks.
  vault.write(backend, SERVICE, ACCOUNT, "{\"chunks\": " + std::to_string(n) + "}");
}

std::optional<json> _read(Vault& vault, const Backend& backend, const std::string& raw) {
  std::optional<json> stored = _decode(raw);
  const std::optional<int> count = _chunk_count(stored);
  if (!count) return stored;
  const int n = *count;
  std::string joined;
  bool complete = true;
  for (int i = 0; i < n; ++i) {
    const auto chunk = vault.read(backend, _chunk_service(i), ACCOUNT);
    if (chunk) {
      joined += *chunk;
    } else {
      complete = false;
    }
  }
  if (n == 0 || !complete) return std::nullopt;
  return _decode(joined);
}

void _delete_legacy() {
  try {
    std::error_code ec;
    std::filesystem::remove(_legacy_path(), ec);  // a link is removed, never its target
  } catch (...) {
    // A missing home folder leaves nothing to delete.
  }
}

// The one-time take-over of a plain session.json; quiet on every failure.
std::optional<json> _migrate(Vault& vault, const Backend& backend) {
  try {
    const auto path = _legacy_path();
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) return std::nullopt;
    if (std::filesystem::is_symlink(status)) return std::nullopt;
    // Not following links also refuses a link put in place after the check above.
    const auto text = core::record_file::read(path, /*follow_links=*/false);
    if (!text) return std::nullopt;
    auto session = _decode(*text);
    if (!session) return std::nullopt;
    _write(vault, backend, *session);
    return session;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool _is_allowed_kind(Kind kind) {
  switch (kind) {
    case Kind::windows_credential_manager:
    case Kind::macos_keychain:
    case Kind::secret_service_dbus:
    case Kind::secret_service_libsecret:
    case Kind::kwallet:
      return true;
    default:
      return false;
  }
}

std::string _chunk_service(int i) { return std::string(SERVICE) + "." + std::to_string(i); }

std::string _session_text(const json& session) { return util::json_compact(session); }

std::optional<json> _decode(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  json value = core::record_file::parse_json(*raw);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<int> _chunk_count(const std::optional<json>& stored) {
  if (!stored || !stored->is_object() || stored->size() != 1 || !stored->contains("chunks")) return std::nullopt;
  const json& count = (*stored)["chunks"];
  if (count.is_number_integer()) {
    if (count.is_number_unsigned()) {
      const auto n = count.get<std::uint64_t>();
      return (n >= 1 && n <= static_cast<std::uint64_t>(MAX_CHUNKS)) ? static_cast<int>(n) : 0;
    }
    const auto n = count.get<std::int64_t>();
    return (n >= 1 && n <= MAX_CHUNKS) ? static_cast<int>(n) : 0;
  }
  return 0;
}

std::filesystem::path _legacy_path() { return core::paths::data_dir() / "session.json"; }

std::optional<json> load_session(Vault& vault) {
  std::lock_guard<std::mutex> lock(store_mutex);
  const auto backend = _secure_backend(vault);
  if (!backend) {
    _log("load: no secure backend");
    _delete_legacy();
    return std::nullopt;
  }
  std::optional<std::string> raw;
  try {
    raw = vault.read(*backend, SERVICE, ACCOUNT);
  } catch (const std::exception& e) {
    _log("load: keychain read failed: " + failure_text(e));
    _delete_legacy();
    return std::nullopt;
  }
  if (raw) {
    // A session in the vault wins; the plain file goes unread.
    _delete_legacy();
    try {
      return _read(vault, *backend, *raw);
    } catch (const std::exception& e) {
      _log("load: keychain read failed: " + failure_text(e));
      return std::nullopt;
    }
  }
  auto migrated = _migrate(vault, *backend);
  _delete_legacy();
  return migrated;
}

void save_session(Vault& vault, const json& session) {
  std::lock_guard<std::mutex> lock(store_mutex);
  try {
    const auto backend = _secure_backend(vault);
    if (backend) {
      _write(vault, *backend, session);
    } else {
      _log("save: no secure backend \u2014 session NOT persisted");
    }
  } catch (const std::exception& e) {
    _log("save: keychain write failed: " + failure_text(e));
  }
  _delete_legacy();
}

void clear_session(Vault& vault) {
  std::lock_guard<std::mutex> lock(store_mutex);
  const auto backend = _secure_backend(vault);
  if (backend) {
    int n = 0;
    try {
      if (const auto count = _chunk_count(_decode(vault.read(*backend, SERVICE, ACCOUNT)))) n = *count;
    } catch (const std::exception&) {
      n = 0;
    }
    // Every deletion is tried, whatever became of the one before it.
    try {
      vault.remove(*backend, SERVICE, ACCOUNT);
    } catch (const std::exception&) {
    }
    for (int i = 0; i < n; ++i) {
      try {
        vault.remove(*backend, _chunk_service(i), ACCOUNT);
      } catch (const std::exception&) {
      }
    }
  }
  _delete_legacy();
}

std::optional<json> load_session() { return load_session(platform::vault::system_vault()); }
void save_session(const json& session) { save_session(platform::vault::system_vault(), session); }
void clear_session() { clear_session(platform::vault::system_vault()); }

}  // namespace core::session_store
