// The credential vault on Windows: generic credentials of the Credential Manager. A credential
// blob holds at most 2560 bytes, which is why the session store cuts long texts into chunks.
#include <windows.h>
#include <wincred.h>

#include <mutex>

#include "platform/vault.h"

namespace platform::vault {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// One generic credential per (service, account): "account@service".
std::wstring target(const std::string& service, const std::string& account) { return widen(account + "@" + service); }

[[noreturn]] void raise(const char* what) {
  throw VaultError(std::string(what) + ": Windows error " + std::to_string(::GetLastError()));
}

class CredentialManagerVault final : public Vault {
 public:
  Backend current_backend() override { return Backend{Kind::windows_credential_manager, "Windows Credential Manager", {}}; }

  std::optional<std::string> read(const Backend&, const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    PCREDENTIALW cred = nullptr;
    if (!::CredReadW(target(service, account).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      if (::GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
      raise("CredRead failed");
    }
    std::string text = narrow(reinterpret_cast<const wchar_t*>(cred->CredentialBlob), cred->CredentialBlobSize / sizeof(wchar_t));
    ::CredFree(cred);
    return text;
  }

  void write(const Backend&, const std::string& service, const std::string& account, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::wstring name = target(service, account);
    std::wstring user = widen(account);
    std::wstring blob = widen(text);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = name.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    if (!::CredWriteW(&cred, 0)) raise("CredWrite failed");
  }

  bool remove(const Backend&, const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (::CredDeleteW(target(service, account).c_str(), CRED_TYPE_GENERIC, 0)) return true;
    if (::GetLastError() == ERROR_NOT_FOUND) return false;
    raise("CredDelete failed");
  }

 private:
  std::mutex mutex_;
};

}  // namespace

Vault& system_vault() {
  static CredentialManagerVault vault;
  return vault;
}

}  // namespace platform::vault
