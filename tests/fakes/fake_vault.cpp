/*
 * A credential store held in a map keyed by service and account. Reads, writes and removals first
 * log themselves through note(), then throw if the test marked that service as failing, and only
 * then touch the map. The back end passed in is logged but is not part of the key, so an entry
 * written through one is found through another. The test's own access through stored() and put()
 * skips both the log and the failures.
 */
#include "fakes/fake_vault.h"

namespace fakes {

using platform::vault::VaultError;

FakeVault::FakeVault() : backend_{Kind::secret_service_libsecret, "fake Secret Service", {}} {}

void FakeVault::set_backend(Backend backend) {
  std::lock_guard<std::mutex> lock(mutex_);
  backend_ = std::move(backend);
}

void FakeVault::fail_backend_query(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_backend_ = fail;
}

void FakeVault::fail_read_of(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mark stays for the life of the object and covers every account of the service.
  fail_read_.insert(service);
}

void FakeVault::fail_write_of(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_write_.insert(service);
}

void FakeVault::fail_remove_of(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_remove_.insert(service);
}

std::optional<std::string> FakeVault::stored(const std::string& service, const std::string& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeVault::put(const std::string& service, const std::string& account, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[{service, account}] = text;
}

std::size_t FakeVault::entry_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::vector<std::string> FakeVault::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}

void FakeVault::clear_operations() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both lists are cleared together because entry n of one describes the same operation as entry n
  // of the other.
  operations_.clear();
  addressed_.clear();
}

std::vector<std::string> FakeVault::addressed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addressed_;
}

// Takes no lock itself: callers must already hold mutex_, and locking it again here would
// deadlock.
void FakeVault::note(const std::string& op, const std::string& service, const Backend& backend) {
  operations_.push_back(op + " " + service);
  addressed_.push_back(backend.name);
}

platform::vault::Backend FakeVault::current_backend() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Not logged as an operation, and the stored back end is kept, so turning the failure off brings
  // it back.
  if (fail_backend_) throw VaultError("vault facility unavailable");
  return backend_;
}

std::optional<std::string> FakeVault::read(const Backend& backend, const std::string& service,
                                           const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  note("read", service, backend);
  // Checked after note(), so refused operations appear in operations() as well.
  if (fail_read_.count(service)) throw VaultError("vault refused read");
  const auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeVault::write(const Backend& backend, const std::string& service, const std::string& account,
                      const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  note("write", service, backend);
  // Throws before the assignment, so a refused write leaves the earlier text in place.
  if (fail_write_.count(service)) throw VaultError("vault refused write");
  entries_[{service, account}] = text;
}

bool FakeVault::remove(const Backend& backend, const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  note("remove", service, backend);
  if (fail_remove_.count(service)) throw VaultError("vault refused remove");
  // True only if an entry was there; removing an absent one is not an error.
  return entries_.erase({service, account}) > 0;
}

}  // namespace fakes
