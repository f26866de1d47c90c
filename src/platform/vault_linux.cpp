// The credential vault on Linux: the freedesktop Secret Service through libsecret.
#include <libsecret/secret.h>

#include <mutex>

#include "platform/vault.h"

namespace platform::vault {
namespace {

// Entries are generic secrets with the attributes "service" and "username", the layout other
// Secret Service tools use for (service, account) pairs.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "username";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Takes ownership of a GError and turns it into the vault's failure.
[[noreturn]] void raise(GError* error, const char* what) {
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  throw VaultError(text);
}

class SecretServiceVault final : public Vault {
 public:
  Backend current_backend() override {
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    // Opening a session is a real round trip: it fails when no Secret Service answers on the
    // session bus (no bus, or nothing that provides the service).
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
      if (error) g_error_free(error);
      return Backend{Kind::none, "no Secret Service on the session bus", {}};
    }
    g_object_unref(service);
    return Backend{Kind::secret_service_libsecret, "Secret Service (libsecret)", {}};
  }

  std::optional<std::string> read(const Backend& backend, const std::string& service, const std::string& account) override {
    require_own(backend);
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(generic_schema(), nullptr, &error, "service", service.c_str(),
                                                "username", account.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      raise(error, "Secret Service lookup failed");
    }
    if (!secret) return std::nullopt;
    std::string text(secret);
    secret_password_free(secret);  // wipes the copy libsecret handed out
    return text;
  }

  void write(const Backend& backend, const std::string& service, const std::string& account, const std::string& text) override {
    require_own(backend);
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    const gboolean ok =
        secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                   &error, "service", service.c_str(), "username", account.c_str(), nullptr);
    if (!ok || error) raise(error, "Secret Service store failed");
  }

  bool remove(const Backend& backend, const std::string& service, const std::string& account) override {
    require_own(backend);
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(generic_schema(), nullptr, &error, "service",
                                                        service.c_str(), "username", account.c_str(), nullptr);
    if (error) raise(error, "Secret Service delete failed");
    return removed;
  }

 private:
  // This facility has one back end; anything else was not handed out by it.
  static void require_own(const Backend& backend) {
    if (backend.kind != Kind::secret_service_libsecret) throw VaultError("not a back end of this vault");
  }

  std::mutex mutex_;
};

}  // namespace

Vault& system_vault() {
  static SecretServiceVault vault;
  return vault;
}

}  // namespace platform::vault
