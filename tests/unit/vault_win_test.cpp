// The Windows Credential Manager vault, against the real Credential Manager (Wine's on the build
// machine). Every entry lives under services of its own and is removed again; texts are compared
// with EXPECT_TRUE(a == b) so that a failure names the case, not kilobytes of text.
#ifdef _WIN32
#include <windows.h>
#include <wincred.h>
#endif

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "platform/vault.h"
#ifdef _WIN32
#include "platform/credential_manager_win.h"
#endif

namespace {

using platform::vault::Backend;
using platform::vault::Kind;
using platform::vault::system_vault;
using platform::vault::VaultError;

const std::string SERVICE = "zentu.vault-test";
const std::string ACCOUNT = "zentu-vault-test-account";

// A text of `size` bytes that differs at every position from a shifted copy of itself, so a
// dropped, repeated or reordered part shows.
std::string numbered_text(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
  text.resize(size);
  return text;
}

class CredentialManagerVault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::os::current_os() != platform::os::Os::windows) GTEST_SKIP() << "Windows only";
    backend_ = system_vault().current_backend();
    ASSERT_EQ(backend_.kind, Kind::windows_credential_manager);
    clean();
  }
  void TearDown() override {
    if (platform::os::current_os() == platform::os::Os::windows) clean();
  }

  void clean() {
    for (const auto& [service, account] : names_) system_vault().remove(backend_, service, account);
    for (const auto& [service, account] : case_names_) system_vault().remove(backend_, service, account);
  }

  Backend backend_;
  const std::vector<std::pair<std::string, std::string>> names_ = {
      {SERVICE, ACCOUNT}, {SERVICE, "other"}, {"b@c", "a"}, {"c", "a@b"}, {"s#1", "x"}, {"s", "x"}};
  // Names the Credential Manager, comparing without case, would take for one another.
  const std::vector<std::pair<std::string, std::string>> case_names_ = {
      {SERVICE, "session"},           {SERVICE, "Session"},     {SERVICE, "SESSION"},
      {"Zentu.Vault-Test", "session"}, {SERVICE, "caf\xc3\xa9"}, {SERVICE, "CAF\xc3\x89"}};
};

TEST_F(CredentialManagerVault, TextsOfEveryLengthReadBackExactly) {
  struct Case {
    const char* name;
    std::string text;
  };
  // 2560 bytes is the largest blob one credential holds.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"non-ASCII UTF-8", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\x94"},
      {"bytes that are not UTF-8 and a NUL", std::string("a\xff\xfe\0b\x80", 6)},
      {"a session chunk of 1000 characters", numbered_text(1000)},
      {"exactly one blob", numbered_text(2560)},
      {"one byte over a blob", numbered_text(2561)},
      {"several blobs", numbered_text(3 * 2560 + 7)},
      {"back to short after long", "short"},
  };
  auto& vault = system_vault();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault.write(backend_, SERVICE, ACCOUNT, c.text);
    const auto back = vault.read(backend_, SERVICE, ACCOUNT);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), c.text.size());
    EXPECT_TRUE(*back == c.text);
  }
}

TEST_F(CredentialManagerVault, MissingEntriesAreNothingAndNamesStayApart) {
  auto& vault = system_vault();
  EXPECT_FALSE(vault.read(backend_, SERVICE, ACCOUNT).has_value());
  EXPECT_FALSE(vault.remove(backend_, SERVICE, ACCOUNT));

  // Pairs that a plain "account@service" or "name#part" target would run together.
  vault.write(backend_, "b@c", "a", "first");
  vault.write(backend_, "c", "a@b", "second");
  vault.write(backend_, "s", "x", numbered_text(2 * 2560));
  vault.write(backend_, "s#1", "x", "third");
  EXPECT_EQ(vault.read(backend_, "b@c", "a"), std::optional<std::string>("first"));
  EXPECT_EQ(vault.read(backend_, "c", "a@b"), std::optional<std::string>("second"));
  EXPECT_TRUE(vault.read(backend_, "s", "x") == numbered_text(2 * 2560));
  EXPECT_EQ(vault.read(backend_, "s#1", "x"), std::optional<std::string>("third"));

  vault.write(backend_, SERVICE, ACCOUNT, "kept");
  EXPECT_FALSE(vault.read(backend_, SERVICE, "other").has_value());
  EXPECT_TRUE(vault.remove(backend_, SERVICE, ACCOUNT));
  EXPECT_FALSE(vault.read(backend_, SERVICE, ACCOUNT).has_value());
  EXPECT_FALSE(vault.remove(backend_, SERVICE, ACCOUNT));
}

TEST_F(CredentialManagerVault, NamesThatDifferOnlyInLetterCaseStayApart) {
  auto& vault = system_vault();
  // Every other entry a long text, so that parts are kept apart as well as heads.
  const auto text_of = [](std::size_t i) { return std::to_string(i) + ":" + (i % 2 ? numbered_text(2 * 2560) : ""); };
  for (std::size_t i = 0; i < case_names_.size(); ++i) {
    vault.write(backend_, case_names_[i].first, case_names_[i].second, text_of(i));
  }
  for (std::size_t i = 0; i < case_names_.size(); ++i) {
    SCOPED_TRACE(case_names_[i].first + " " + case_names_[i].second);
    EXPECT_TRUE(vault.read(backend_, case_names_[i].first, case_names_[i].second) == text_of(i));
  }
  EXPECT_TRUE(vault.remove(backend_, case_names_[0].first, case_names_[0].second));
  for (std::size_t i = 1; i < case_names_.size(); ++i) {
    EXPECT_TRUE(vault.read(backend_, case_names_[i].first, case_names_[i].second) == text_of(i));
  }
}

TEST_F(CredentialManagerVault, BackEndsOfOtherKindsAreRefused) {
  auto& vault = system_vault();
  const Backend file{Kind::plain_file, "file", {}};
  EXPECT_THROW(vault.write(file, SERVICE, ACCOUNT, "x"), VaultError);
  EXPECT_THROW(vault.read(file, SERVICE, ACCOUNT), VaultError);
  EXPECT_THROW(vault.remove(file, SERVICE, ACCOUNT), VaultError);
  EXPECT_FALSE(vault.read(backend_, SERVICE, ACCOUNT).has_value());
}

#ifdef _WIN32
// The generic credentials whose user name is `user`, however the vault names their targets.
std::size_t credentials_of(const std::wstring& user) {
  DWORD count = 0;
  PCREDENTIALW* creds = nullptr;
  if (!::CredEnumerateW(nullptr, 0, &count, &creds)) {
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    return 0;
  }
  std::size_t n = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (creds[i]->Type == CRED_TYPE_GENERIC && creds[i]->UserName && user == creds[i]->UserName) ++n;
  }
  ::CredFree(creds);
  return n;
}

TEST_F(CredentialManagerVault, AShorterTextAndRemovalLeaveNoPartsBehind) {
  auto& vault = system_vault();
  const std::wstring user = L"zentu-vault-test-account";
  ASSERT_EQ(credentials_of(user), 0u);

  vault.write(backend_, SERVICE, ACCOUNT, numbered_text(4 * 2560));
  const std::size_t long_count = credentials_of(user);
  EXPECT_GT(long_count, 1u);
  vault.write(backend_, SERVICE, ACCOUNT, numbered_text(2 * 2560 + 1));
  EXPECT_LT(credentials_of(user), long_count);
  vault.write(backend_, SERVICE, ACCOUNT, "short");
  EXPECT_EQ(credentials_of(user), 1u);
  EXPECT_EQ(vault.read(backend_, SERVICE, ACCOUNT), std::optional<std::string>("short"));

  vault.write(backend_, SERVICE, ACCOUNT, numbered_text(3 * 2560));
  EXPECT_TRUE(vault.remove(backend_, SERVICE, ACCOUNT));
  EXPECT_EQ(credentials_of(user), 0u);
}

namespace credential_manager = platform::vault::credential_manager;

// The system's Credential Manager with one chosen write or removal failing (counted from 1).
class FailingStore final : public credential_manager::Store {
 public:
  FailingStore(int failing_write, int failing_erase) : failing_write_(failing_write), failing_erase_(failing_erase) {}
  std::optional<credential_manager::Credential> read(const std::wstring& target) override {
    return credential_manager::system_store().read(target);
  }
  void write(const std::wstring& target, const std::wstring& user, std::string_view blob,
             const std::wstring& comment) override {
    if (++writes_ == failing_write_) throw VaultError("made to fail");
    credential_manager::system_store().write(target, user, blob, comment);
  }
  bool erase(const std::wstring& target) override {
    if (++erases_ == failing_erase_) throw VaultError("made to fail");
    return credential_manager::system_store().erase(target);
  }
  std::vector<std::wstring> targets_starting(const std::wstring& prefix) override {
    return credential_manager::system_store().targets_starting(prefix);
  }

 private:
  int failing_write_, failing_erase_;
  int writes_ = 0, erases_ = 0;
};

TEST_F(CredentialManagerVault, ARewriteCutShortLeavesTheOldTextWhole) {
  auto& vault = system_vault();
  const std::wstring user = L"zentu-vault-test-account";
  const std::string old_text = numbered_text(3 * 2560 + 5);  // four parts
  // New texts that differ from the old one at every position: longer, shorter and single.
  const auto renumbered = [](std::size_t size) {
    std::string text = numbered_text(size);
    for (auto& c : text) c = c == ',' ? ';' : c;
    return text;
  };
  for (const std::string& new_text : {renumbered(5 * 2560 + 1), renumbered(2560 + 1), std::string("short")}) {
    const int writes = static_cast<int>((new_text.size() + 2559) / 2560);
    SCOPED_TRACE(new_text.size());
    for (int failing = 1; failing <= writes; ++failing) {
      SCOPED_TRACE(failing);
      vault.write(backend_, SERVICE, ACCOUNT, old_text);
      FailingStore store(failing, 0);
      const auto cut_short = credential_manager::vault_over(store);
      EXPECT_THROW(cut_short->write(backend_, SERVICE, ACCOUNT, new_text), VaultError);
      EXPECT_TRUE(vault.read(backend_, SERVICE, ACCOUNT) == old_text);
    }
    // Removing a stale part fails after the switch: the new text stands, and the next write
    // leaves only its own parts.
    FailingStore store(0, 1);
    credential_manager::vault_over(store)->write(backend_, SERVICE, ACCOUNT, new_text);
    EXPECT_TRUE(vault.read(backend_, SERVICE, ACCOUNT) == new_text);
    vault.write(backend_, SERVICE, ACCOUNT, new_text);
    EXPECT_TRUE(vault.read(backend_, SERVICE, ACCOUNT) == new_text);
    EXPECT_EQ(credentials_of(user), static_cast<std::size_t>(writes));
  }
  EXPECT_TRUE(vault.remove(backend_, SERVICE, ACCOUNT));
  EXPECT_EQ(credentials_of(user), 0u);
}
#endif

}  // namespace
