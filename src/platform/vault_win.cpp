// The credential vault on Windows: generic credentials of the Credential Manager.
//
// An entry's text is stored as its own bytes (UTF-8 for the texts the program keeps), so every
// text reads back byte for byte. One credential blob holds at most 2560 bytes; a longer text is
// cut into parts. The entry's head credential holds the first part and names, in its comment, the
// part count and the generation (0 or 1) of the further parts, each a credential of its own. A
// rewrite puts its further parts under the other generation and switches the head last, so a
// write cut short leaves the old text readable whole; the parts no head names are removed after.
#include <windows.h>
#include <wincred.h>

#include <charconv>
#include <cstddef>
#include <cwctype>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/credential_manager_win.h"
#include "platform/vault.h"
#include "platform/win_text.h"

namespace platform::vault {
namespace credential_manager {
namespace {

// Documented CRED_MAX_CREDENTIAL_BLOB_SIZE since Windows 7 (5 * 512); MinGW's header still
// carries the older 512.
constexpr std::size_t kMaxBlobBytes = 5 * 512;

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

// The Credential Manager compares target names without case, so a target holds no letter that
// has a case: lower-case ASCII letters, digits, "." "-" "_" stay, every other byte of the UTF-8
// name is written %xx in lower-case hex. Names that differ in any way, letter case included, get
// targets that differ in more than case; "account@service" splits at its one bare "@", and no
// entry's target holds a bare "#", which starts the names of its parts.
std::wstring escaped(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::wstring out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      out += static_cast<wchar_t>(c);
    } else {
      out += L'%';
      out += static_cast<wchar_t>(digits[c >> 4]);
      out += static_cast<wchar_t>(digits[c & 15]);
    }
  }
  return out;
}

std::wstring entry_target(const std::string& service, const std::string& account) {
  widen_name(service);
  widen_name(account);
  return escaped(account) + L"@" + escaped(service);
}

// The further parts of an entry are named "<entry>#<generation>.<part>", part 1 on.
std::wstring parts_prefix(const std::wstring& entry) { return entry + L"#"; }

std::wstring part_target(const std::wstring& entry, int generation, std::size_t part) {
  return parts_prefix(entry) + std::to_wstring(generation) + L"." + std::to_wstring(part);
}

// What a head's comment names: "parts: <count>, generation: <0 or 1>".
struct Layout {
  std::size_t parts = 1;
  int generation = 0;
};

constexpr std::wstring_view kPartsLabel = L"parts: ";
constexpr std::wstring_view kGenerationLabel = L", generation: ";

std::wstring layout_comment(const Layout& layout) {
  return std::wstring(kPartsLabel) + std::to_wstring(layout.parts) + std::wstring(kGenerationLabel) +
         std::to_wstring(layout.generation);
}

std::optional<std::size_t> decimal(std::wstring_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::string digits;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    digits += static_cast<char>(c);
  }
  std::size_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// A comment of any other form (a credential this vault did not write) reads as a text of one part.
Layout layout_of(std::wstring_view comment) {
  if (comment.substr(0, kPartsLabel.size()) != kPartsLabel) return {};
  comment.remove_prefix(kPartsLabel.size());
  const auto cut = comment.find(kGenerationLabel);
  if (cut == std::wstring_view::npos) return {};
  const auto parts = decimal(comment.substr(0, cut));
  const auto generation = decimal(comment.substr(cut + kGenerationLabel.size()));
  if (!parts || *parts < 1 || !generation || *generation > 1) return {};
  return Layout{*parts, static_cast<int>(*generation)};
}

struct CredFreer {
  void operator()(void* p) const { ::CredFree(p); }
};

class SystemStore final : public Store {
 public:
  std::optional<Credential> read(const std::wstring& target) override {
    PCREDENTIALW raw = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NOT_FOUND) return std::nullopt;
      raise("CredReadW failed", code);
    }
    const std::unique_ptr<CREDENTIALW, CredFreer> cred(raw);
    Credential out;
    if (cred->CredentialBlob && cred->CredentialBlobSize > 0) {
      out.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    }
    if (cred->Comment) out.comment = cred->Comment;
    return out;
  }

  void write(const std::wstring& target, const std::wstring& user, std::string_view blob,
             const std::wstring& comment) override {
    // CREDENTIALW has mutable pointers, but CredWriteW only reads through them.
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<wchar_t*>(target.c_str());
    cred.UserName = const_cast<wchar_t*>(user.c_str());
    cred.Comment = comment.empty() ? nullptr : const_cast<wchar_t*>(comment.c_str());
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    // This machine only: a sign-in session is not meant to roam with the profile, and editions
    // without roaming credentials still keep local ones.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&cred, 0)) raise("CredWriteW failed", ::GetLastError());
  }

  bool erase(const std::wstring& target) override {
    if (::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return false;
    raise("CredDeleteW failed", code);
  }

  std::vector<std::wstring> targets_starting(const std::wstring& prefix) override {
    const std::wstring filter = prefix + L"*";
    DWORD count = 0;
    PCREDENTIALW* raw = nullptr;
    if (!::CredEnumerateW(filter.c_str(), 0, &count, &raw)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NOT_FOUND) return {};
      raise("CredEnumerateW failed", code);
    }
    const std::unique_ptr<PCREDENTIALW, CredFreer> creds(raw);
    std::vector<std::wstring> targets;
    for (DWORD i = 0; i < count; ++i) {
      if (raw[i]->Type == CRED_TYPE_GENERIC && raw[i]->TargetName) targets.emplace_back(raw[i]->TargetName);
    }
    return targets;
  }
};

class CredentialManagerVault final : public Vault {
 public:
  explicit CredentialManagerVault(Store& store) : store_(store) {}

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
    const auto head = store_.read(entry);
    if (!head) return std::nullopt;
    std::string text = head->blob;
    const Layout layout = layout_of(head->comment);
    for (std::size_t part = 1; part < layout.parts; ++part) {
      const auto next = store_.read(part_target(entry, layout.generation, part));
      if (!next) {
        throw VaultError("Credential Manager entry incomplete: part " + std::to_string(part) + " of " +
                         std::to_string(layout.parts) + " is missing");
      }
      text += next->blob;
    }
    return text;
  }

  void write(const Backend& backend, const std::string& service, const std::string& account,
             const std::string& text) override {
    require_own(backend);
    const std::wstring entry = entry_target(service, account);
    const std::wstring user = widen_name(account);
    const std::string_view bytes(text);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto head = store_.read(entry);
    Layout layout;
    layout.parts = text.empty() ? 1 : (text.size() + kMaxBlobBytes - 1) / kMaxBlobBytes;
    // The generation the head does not name; its parts, if any, are what a write cut short left.
    layout.generation = head && layout_of(head->comment).generation == 0 ? 1 : 0;
    for (std::size_t part = 1; part < layout.parts; ++part) {
      store_.write(part_target(entry, layout.generation, part), user, bytes.substr(part * kMaxBlobBytes, kMaxBlobBytes),
                   {});
    }
    store_.write(entry, user, bytes.substr(0, kMaxBlobBytes), layout_comment(layout));
    // The new text is stored whole; a part that cannot be removed now is removed by the next
    // write or removal, and reading takes only the parts the head names.
    try {
      remove_parts_except(entry, layout);
    } catch (const VaultError&) {
    }
  }

  bool remove(const Backend& backend, const std::string& service, const std::string& account) override {
    require_own(backend);
    const std::wstring entry = entry_target(service, account);
    std::lock_guard<std::mutex> lock(mutex_);
    // The head first: once it is gone no reader looks for the parts.
    const bool existed = store_.erase(entry);
    remove_parts_except(entry, std::nullopt);
    return existed;
  }

 private:
  // This facility has one back end; anything else was not handed out by it.
  static void require_own(const Backend& backend) {
    if (backend.kind != Kind::windows_credential_manager) throw VaultError("not a back end of this vault");
  }

  // Removes every part credential of `entry` but those `kept` names.
  void remove_parts_except(const std::wstring& entry, const std::optional<Layout>& kept) {
    std::set<std::wstring> live;
    if (kept) {
      for (std::size_t part = 1; part < kept->parts; ++part) live.insert(part_target(entry, kept->generation, part));
    }
    for (const auto& target : store_.targets_starting(parts_prefix(entry))) {
      // Compared the way the Credential Manager compares, so that a kept part is never taken
      // for another one.
      std::wstring folded = target;
      for (auto& c : folded) c = static_cast<wchar_t>(std::towlower(c));
      if (!live.count(folded)) store_.erase(target);
    }
  }

  Store& store_;
  // Serialises this vault's multi-credential reads and writes.
  std::mutex mutex_;
};

}  // namespace

Store& system_store() {
  static SystemStore store;
  return store;
}

std::unique_ptr<Vault> vault_over(Store& store) { return std::make_unique<CredentialManagerVault>(store); }

}  // namespace credential_manager

Vault& system_vault() {
  static const std::unique_ptr<Vault> vault = credential_manager::vault_over(credential_manager::system_store());
  return *vault;
}

}  // namespace platform::vault
