#pragma once
// The Windows vault over the credential operations it uses, so that a test can make one of them
// fail at a chosen moment.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vault.h"

namespace platform::vault::credential_manager {

// One generic credential: its blob and its comment.
struct Credential {
  std::string blob;
  std::wstring comment;
};

// Generic credentials by target name. Every operation throws VaultError when the Credential
// Manager fails.
class Store {
 public:
  virtual ~Store() = default;
  // Nothing when there is no credential under `target`.
  virtual std::optional<Credential> read(const std::wstring& target) = 0;
  // Creates or replaces the credential under `target`.
  virtual void write(const std::wstring& target, const std::wstring& user, std::string_view blob,
                     const std::wstring& comment) = 0;
  // False when there was none.
  virtual bool erase(const std::wstring& target) = 0;
  // The targets that start with `prefix` (compared without case, as the Credential Manager does).
  virtual std::vector<std::wstring> targets_starting(const std::wstring& prefix) = 0;
};

// The running system's Credential Manager.
Store& system_store();

// A vault keeping its entries in `store`, which must outlive it; system_vault() is one over
// system_store().
std::unique_ptr<Vault> vault_over(Store& store);

}  // namespace platform::vault::credential_manager
