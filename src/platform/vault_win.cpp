// The credential vault on Windows: generic credentials of the Credential Manager.
//
// An entry's text is stored as its own bytes (UTF-8 for the texts the program keeps), so every
// text reads back byte for byte. One credential blob holds at most 2560 bytes; a longer text is
// cut into parts, each a generic credential of its own, and the entry's main credential holds the
// first part and names the part count in its comment.
#include <windows.h>
#include <wincred.h>

#include <charconv>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/vault.h"
#include "platform/win_text.h"

namespace platform::vault {
namespace {

// Documented CRED_MAX_CREDENTIAL_BLOB_SIZE since Windows 7 (5 * 512); MinGW's header still
// carries the older 512.
constexpr std::size_t kMaxBlobBytes = 5 * 512;

constexpr std::wstring_view kPartsComment = L"parts: ";

std::string error_text(const char* what, DWORD code) {
  return std::string(what) + ": " + std::error_code(static_cast<int>(code), std::system_category()).message() +
         " (Windows error " + std::to_string(code) + ")";
}

[[noreturn]] void raise(const char* what, DWORD code) { throw VaultError(error_text(what, code)); }

// Names reach the Credential Manager as UTF-16; a name that is not UTF-8 is refused rather than
// replaced, so that two different names never meet in one credential.
std::wstring widen_name(const std::string& utf8) {
  auto wide = win_text::widen(utf8);
  if (!wide) throw VaultError("vault entry name is not valid UTF-8");
  return *wide;
}

// "%", "@" and "#" in a name are written as %XX, so that "account@service" splits at its one
// bare "@" and no entry's target ends in "#<part>".
std::wstring escaped(const std::wstring& name) {
  std::wstring out;
  for (const wchar_t c : name) {
    if (c == L'%') {
      out += L"%25";
    } else if (c == L'@') {
      out += L"%40";
    } else if (c == L'#') {
      out += L"%23";
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring entry_target(const std::string& service, const std::string& account) {
  return escaped(widen_name(account)) + L"@" + escaped(widen_name(service));
}

// The main credential is the entry's first part (number 0).
std::wstring part_target(const std::wstring& entry, std::size_t part) {
  return part == 0 ? entry : entry + L"#" + std::to_wstring(part);
}

// The number of parts the main credential's comment names; 1 for a comment of any other form.
std::size_t part_count(const wchar_t* comment) {
  if (!comment) return 1;
  const std::wstring_view text(comment);
  if (text.substr(0, kPartsComment.size()) != kPartsComment) return 1;
  std::string digits;
  for (const wchar_t c : text.substr(kPartsComment.size())) {
    if (c < L'0' || c > L'9') return 1;
    digits += static_cast<char>(c);
  }
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1) return 1;
  return n;
}

struct CredFreer {
  void operator()(CREDENTIALW* cred) const { ::CredFree(cred); }
};
using Credential = std::unique_ptr<CREDENTIALW, CredFreer>;

// The generic credential under `target`, or nothing when there is none.
Credential read_credential(const std::wstring& target) {
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return nullptr;
    raise("CredReadW failed", code);
  }
  return Credential(cred);
}

std::string_view blob_of(const CREDENTIALW& cred) {
  if (!cred.CredentialBlob || cred.CredentialBlobSize == 0) return {};
  return {reinterpret_cast<const char*>(cred.CredentialBlob), cred.CredentialBlobSize};
}

void write_credential(const std::wstring& target, const std::wstring& user, std::string_view bytes,
                      const std::wstring& comment) {
  // CREDENTIALW has mutable pointers, but CredWriteW only reads through them.
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = const_cast<wchar_t*>(target.c_str());
  cred.UserName = const_cast<wchar_t*>(user.c_str());
  cred.Comment = comment.empty() ? nullptr : const_cast<wchar_t*>(comment.c_str());
  cred.CredentialBlobSize = static_cast<DWORD>(bytes.size());
  cred.CredentialBlob = bytes.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()));
  // This machine only: a sign-in session is not meant to roam with the profile, and editions
  // without roaming credentials still keep local ones.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&cred, 0)) raise("CredWriteW failed", ::GetLastError());
}

// True when the credential was there and is gone, false when there was none.
bool delete_credential(const std::wstring& target) {
  if (::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_NOT_FOUND) return false;
  raise("CredDeleteW failed", code);
}

// Deletes parts `first`, `first` + 1, ... up to the first one that is missing: what an earlier,
// longer text or a write cut short left behind.
void delete_parts_from(const std::wstring& entry, std::size_t first) {
  for (std::size_t part = first; delete_credential(part_target(entry, part)); ++part) {
  }
}

class CredentialManagerVault final : public Vault {
 public:
  Backend current_backend() override {
    DWORD persist[CRED_TYPE_MAXIMUM] = {};
    if (!::CredGetSessionTypes(CRED_TYPE_MAXIMUM, persist)) raise("CredGetSessionTypes failed", ::GetLastError());
    // Policy can forbid storing credentials beyond the logon session; then nothing is kept.
    if (persist[CRED_TYPE_GENERIC] < CRED_PERSIST_LOCAL_MACHINE) {
      return Backend{Kind::none, "Windows Credential Manager (storage disabled by policy)", {}};
    }
    return Backend{Kind::windows_credential_manager, "Windows Credential Manager", {}};
  }

  std::optional<std::string> read(const Backend& backend, const std::string& service,
                                  const std::string& account) override {
    require_own(backend);
    const std::wstring entry = entry_target(service, account);
    std::lock_guard<std::mutex> lock(mutex_);
    const Credential main = read_credential(entry);
    if (!main) return std::nullopt;
    std::string text(blob_of(*main));
    const std::size_t parts = part_count(main->Comment);
    for (std::size_t part = 1; part < parts; ++part) {
      const Credential next = read_credential(part_target(entry, part));
      if (!next) {
        throw VaultError("Credential Manager entry incomplete: part " + std::to_string(part) + " of " +
                         std::to_string(parts) + " is missing");
      }
      text += blob_of(*next);
    }
    return text;
  }

  void write(const Backend& backend, const std::string& service, const std::string& account,
             const std::string& text) override {
    require_own(backend);
    const std::wstring entry = entry_target(service, account);
    const std::wstring user = widen_name(account);
    const std::size_t parts = text.empty() ? 1 : (text.size() + kMaxBlobBytes - 1) / kMaxBlobBytes;
    const std::string_view bytes(text);
    std::lock_guard<std::mutex> lock(mutex_);
    // The further parts first and the main credential, which names their count, last.
    for (std::size_t part = 1; part < parts; ++part) {
      write_credential(part_target(entry, part), user, bytes.substr(part * kMaxBlobBytes, kMaxBlobBytes), {});
    }
    // The count is written for a single part too: Wine keeps the comment of the credential it
    // replaces when the new one has none.
    write_credential(entry, user, bytes.substr(0, kMaxBlobBytes), std::wstring(kPartsComment) + std::to_wstring(parts));
    // The new text is stored whole; a part that cannot be removed now is swept by the next
    // write or removal, and reading never goes past the count the main credential names.
    try {
      delete_parts_from(entry, parts);
    } catch (const VaultError&) {
    }
  }

  bool remove(const Backend& backend, const std::string& service, const std::string& account) override {
    require_own(backend);
    const std::wstring entry = entry_target(service, account);
    std::lock_guard<std::mutex> lock(mutex_);
    const bool existed = delete_credential(entry);
    delete_parts_from(entry, 1);
    return existed;
  }

 private:
  // This facility has one back end; anything else was not handed out by it.
  static void require_own(const Backend& backend) {
    if (backend.kind != Kind::windows_credential_manager) throw VaultError("not a back end of this vault");
  }

  // Serialises this process's multi-credential reads and writes of one entry.
  std::mutex mutex_;
};

}  // namespace

Vault& system_vault() {
  static CredentialManagerVault vault;
  return vault;
}

}  // namespace platform::vault
