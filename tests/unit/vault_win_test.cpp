// The Windows Credential Manager vault, against the real Credential Manager (Wine's on the build
// machine). Every entry lives under services of its own and is removed again; texts are compared
// with EXPECT_TRUE(a == b) so that a failure names the case, not kilobytes of text.
#ifdef _WIN32
#include <windows.h>
#include <wincred.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/vault.h"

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
  }

  Backend backend_;
  const std::vector<std::pair<std::string, std::string>> names_ = {
      {SERVICE, ACCOUNT}, {SERVICE, "other"}, {"b@c", "a"}, {"c", "a@b"}, {"s#1", "x"}, {"s", "x"}};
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
#endif

}  // namespace
