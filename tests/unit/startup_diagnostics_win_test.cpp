// The real Windows probe of the web-view runtime check: registry values it reads from a key this
// test writes under HKEY_CURRENT_USER, the process environment, and the web-view library it tries
// to load.
// The steps over the probe are tested with a fake probe in startup_diagnostics_test.cpp.
#include "app/startup_diagnostics.h"

#include <gtest/gtest.h>

#include "platform/os.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

namespace {

using app::RegistryRoot;

// The same key spelled twice: wide for the Win32 calls that write it, narrow for the probe that
// reads it. Both must name one path; if they drifted apart, the cases expecting nothing would
// still pass.
const wchar_t* const KEY = L"Software\\ZentuDesktopTest\\RuntimeProbe";
const std::string SUB_KEY = "Software\\ZentuDesktopTest\\RuntimeProbe";

class WindowsRuntimeProbe : public ::testing::Test {
 protected:
  // GTEST_SKIP and the fatal asserts return from here early. googletest then leaves out the test
  // body but still runs TearDown, so key_ can be null there.
  void SetUp() override {
    if (platform::os::current_os() != platform::os::Os::windows) GTEST_SKIP() << "Windows only";
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZentuDesktopTest");
    // Created only after the old tree is deleted, so values left by a run that ended before its
    // TearDown cannot answer for this one.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    const auto probe = app::_platform_runtime_probe();
    ASSERT_TRUE(probe.has_value());
    probe_ = *probe;
  }
  void TearDown() override {
    // Closed before the delete, because Windows keeps a deleted key until its last open handle is
    // closed.
    if (key_) ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZentuDesktopTest");
  }

  // The length is in bytes and is stored as given, so the caller decides whether a terminator is
  // part of the value.
  void set_raw(const wchar_t* name, DWORD type, const void* data, std::size_t bytes) {
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)),
              ERROR_SUCCESS);
  }
  void set_text(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    // The extra character is the terminating null: empty text is stored as 2 bytes, not 0.
    set_raw(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
  std::optional<std::string> read(const std::string& name) {
    return probe_.read_value(RegistryRoot::current_user, SUB_KEY, name);
  }

  HKEY key_ = nullptr;
  app::WindowsRuntimeProbe probe_;
};

TEST_F(WindowsRuntimeProbe, RegistryTextIsReadUnchangedAndOtherValuesAreAbsent) {
  set_text(L"blanks", L"  120.0.2210.91 ");
  set_text(L"accented", L"v\u00e9rsion \u2014 1");
  set_text(L"empty", L"");
  set_text(L"expand", L"%SystemRoot%\\x", REG_EXPAND_SZ);
  const std::wstring unterminated = L"1.2.3";
  // Five characters make 10 bytes with no null after them. The registry stores that as it is, so a
  // reader has to go by the stored length.
  set_raw(L"unterminated", REG_SZ, unterminated.data(), unterminated.size() * sizeof(wchar_t));
  const DWORD number = 7;
  set_raw(L"number", REG_DWORD, &number, sizeof number);
  // These bytes would read as a version, so only the value's type can make it absent.
  set_raw(L"binary", REG_BINARY, "1.2.3", 5);

  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"blanks", "  120.0.2210.91 "},
      {"accented", "v\xc3\xa9rsion \xe2\x80\x94 1"},
      {"empty", ""},
      {"expand", "%SystemRoot%\\x"},  // the stored text, not its expansion
      {"unterminated", "1.2.3"},
      {"number", std::nullopt},
      {"binary", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.name), c.expected) << c.name;
  // A missing key gives the same empty answer as a missing value, not an error.
  EXPECT_EQ(probe_.read_value(RegistryRoot::current_user, SUB_KEY + "\\missing", "pv"), std::nullopt);
}

TEST_F(WindowsRuntimeProbe, TheSelectorVariableComesFromTheProcessEnvironment) {
  const std::wstring name = L"ZENTU_PROBE_TEST_VARIABLE";
  struct Case {
    const wchar_t* value;  // nullptr: not set
    std::optional<std::string> expected;
  };
  // Set but empty and not set are different answers. The unset case comes last: a null value
  // deletes the variable, so nothing stays behind in the process environment.
  const std::vector<Case> cases = {
      {L"C:\\Pr\u00f3grams\\Edge", "C:\\Pr\xc3\xb3grams\\Edge"},
      {L"", ""},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), c.value));
    EXPECT_EQ(probe_.read_variable("ZENTU_PROBE_TEST_VARIABLE"), c.expected);
  }
  EXPECT_EQ(probe_.selector_variable, "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
}

TEST_F(WindowsRuntimeProbe, AMissingLibraryIsReportedWithItsWindowsError) {
  // The tests' folder holds no web-view library, and no other folder is searched.
  const auto failure = probe_.load_bridge();
  ASSERT_TRUE(failure.has_value());
  // rfind from position 0 is a prefix test. The system's wording after the error number is left
  // unchecked.
  EXPECT_EQ(failure->rfind("OSError('[WinError 126] ", 0), 0u) << *failure;
  EXPECT_EQ(failure->back(), ')');
  EXPECT_EQ(probe_.bridge_label, "libwebview.dll");
}

}  // namespace
#endif
