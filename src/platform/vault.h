#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::vault {

// The kinds of store a credential vault facility may run on. The first five keep secrets in an
// operating-system service; the others (a chain of stores, a file, a store that keeps nothing,
// anything unknown) do not by themselves.
enum class Kind {
  windows_credential_manager,
  macos_keychain,
  secret_service_dbus,       // the freedesktop Secret Service spoken to directly over D-Bus
  secret_service_libsecret,  // the freedesktop Secret Service through libsecret
  kwallet,
  chain,       // several stores tried in order; see Backend::members
  plain_file,  // secrets in a plain or merely obfuscated file
  encrypted_file,
  none,        // no usable store: everything written is dropped
  other,
};

// The back end the facility has chosen: its kind, a name for people, and for a chain its members
// in the chain's order (empty for every other kind).
struct Backend {
  Kind kind = Kind::none;
  std::string name;
  std::vector<Backend> members;
};

// A failure of the vault itself (service gone, item locked, D-Bus error). what() carries the
// facility's own text, never a stored secret.
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The credential vault: text values addressed by (service, account). Every operation may be
// called from any thread; implementations serialise their own calls where the platform needs it.
// read, write and remove address one back end: current_backend() itself or one of its members.
class Vault {
 public:
  virtual ~Vault() = default;
  // The back end in use now, asked afresh on each call. Throws VaultError when the question
  // itself fails; a machine without any store answers Kind::none.
  virtual Backend current_backend() = 0;
  // The stored text, or nothing when there is no such entry. Throws VaultError.
  virtual std::optional<std::string> read(const Backend& backend, const std::string& service,
                                          const std::string& account) = 0;
  // Creates the entry or replaces its text. Throws VaultError.
  virtual void write(const Backend& backend, const std::string& service, const std::string& account,
                     const std::string& text) = 0;
  // Removes the entry: false when there was no such entry. Throws VaultError.
  virtual bool remove(const Backend& backend, const std::string& service, const std::string& account) = 0;
};

// The running system's vault (on Linux the Secret Service through libsecret).
Vault& system_vault();

}  // namespace platform::vault
