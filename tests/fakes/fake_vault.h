#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/vault.h"

namespace fakes {

// An in-memory credential vault. Its back end, failures and absent entries are set by the test;
// every read, write and remove is recorded as "read <service>", "write <service>",
// "remove <service>" (the text itself is never recorded, so a failing test cannot print it).
class FakeVault : public platform::vault::Vault {
 public:
  using Backend = platform::vault::Backend;
  using Kind = platform::vault::Kind;

  FakeVault();

  // What current_backend() answers (a Secret Service through libsecret unless changed).
  void set_backend(Backend backend);
  // current_backend() throws VaultError.
  void fail_backend_query(bool fail = true);
  // Operations on these services throw VaultError("vault refused <op>").
  void fail_read_of(const std::string& service);
  void fail_write_of(const std::string& service);
  void fail_remove_of(const std::string& service);

  std::optional<std::string> stored(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, const std::string& text);
  std::size_t entry_count() const;
  std::vector<std::string> operations() const;
  void clear_operations();
  // The back ends the operations were addressed to, in order.
  std::vector<std::string> addressed() const;

  Backend current_backend() override;
  std::optional<std::string> read(const Backend& backend, const std::string& service,
                                  const std::string& account) override;
  void write(const Backend& backend, const std::string& service, const std::string& account,
             const std::string& text) override;
  bool remove(const Backend& backend, const std::string& service, const std::string& account) override;

 private:
  void note(const std::string& op, const std::string& service, const Backend& backend);

  mutable std::mutex mutex_;
  Backend backend_;
  bool fail_backend_ = false;
  std::set<std::string> fail_read_, fail_write_, fail_remove_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::string> operations_;
  std::vector<std::string> addressed_;
};

}  // namespace fakes
