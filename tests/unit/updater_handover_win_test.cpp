// The Windows hand-over for real: the downloaded installer started detached by the system's own
// process runner with its two arguments, and the publisher rule refusing it when the signature
// cannot be read (PowerShell is absent under Wine). The installer is a copy of this test program,
// which, started under the installer's name, records its arguments and ends.
#include <gtest/gtest.h>

#include "platform/os.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/updater/internal.h"
#include "core/updater/updater.h"
#include "fakes/fake_process.h"
#include "platform/process.h"
#include "platform/win_text.h"
#include "support/test_env.h"
#include "util/program_location.h"

namespace {

// A copy of this program acts as the installer when its name starts so.
constexpr const wchar_t* INSTALLER_PREFIX = L"zentu-test-installer";
constexpr const wchar_t* INSTALLER_NAME = L"zentu-test-installer.exe";
// A folder and a name outside every Western ANSI code page, as a download under a Russian user's
// folder has them.
constexpr const wchar_t* CYRILLIC_FOLDER = L"\u0417\u0430\u0433\u0440\u0443\u0437\u043a\u0438";
constexpr const wchar_t* CYRILLIC_NAME =
    L"zentu-test-installer \u041e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u0438\u0435.exe";

std::filesystem::path self_path() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

// Runs before the test framework: as the installer copy, write every argument after the
// program's own name, one per line, into "<program>.args" and end.
[[maybe_unused]] const bool acted_as_installer = [] {
  const auto self = self_path();
  if (self.filename().wstring().rfind(INSTALLER_PREFIX, 0) != 0) return false;
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string lines;
  for (int i = 1; args && i < count; ++i) lines += platform::win_text::narrow(args[i]) + "\n";
  if (args) LocalFree(args);
  std::filesystem::path out = self;
  out += ".args";
  std::ofstream(out, std::ios::binary) << lines;
  ExitProcess(0);
}();

std::string wait_for_text(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) > 0 && !ec) return testsupport::read_file(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

class WindowsInstallerHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    place_installer(dir_.path() / INSTALLER_NAME);
    sys_.platform = "win64";
    sys_.runner = &platform::process::system_runner();
    sys_.executable = self_path();
    sys_.temp_dir = dir_.path();
  }

  void place_installer(const std::filesystem::path& installer) {
    std::filesystem::create_directories(installer.parent_path());
    std::filesystem::copy_file(self_path(), installer);
    installer_ = installer;
    args_ = installer;
    args_ += ".args";
  }

  testsupport::TempDir dir_;
  std::filesystem::path installer_;
  std::filesystem::path args_;
  core::updater::System sys_;
};

// The runner takes UTF-8 words: the installer's path reaches the system whole, also where the
// ANSI code page has no letters for it.
TEST_F(WindowsInstallerHandover, StartsTheInstallerDetachedWithSilentAndNoRestart) {
  struct Case {
    std::filesystem::path folder;
    std::filesystem::path name;
  };
  const Case cases[] = {
      {L"ascii", INSTALLER_NAME},
      {CYRILLIC_FOLDER, CYRILLIC_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::win_text::narrow((c.folder / c.name).wstring()));
    place_installer(dir_.path() / c.folder / c.name);
    core::updater::_apply_win(installer_, sys_);
    EXPECT_EQ(wait_for_text(args_, std::chrono::seconds(30)), "/SILENT\n/NORESTART\n");
  }
}

// With a maker-signed installation, the installer must be found maker-signed under its own path:
// a query of a garbled path reads no signature and refuses the update.
TEST_F(WindowsInstallerHandover, TheSignatureOfAnInstallerOutsideTheAnsiCodePageIsQueriedUnderItsPath) {
  place_installer(dir_.path() / CYRILLIC_FOLDER / CYRILLIC_NAME);
  const std::string installer = platform::win_text::narrow(installer_.wstring());
  const std::string self = platform::win_text::narrow(self_path().wstring());
  fakes::FakeRunner runner;
  runner.set_handler([&](const fakes::FakeRunner::Call& call) {
    platform::process::RunResult r;
    r.started = true;
    const std::string& command = call.argv.back();
    const bool known =
        command.find("'" + self + "'") != std::string::npos || command.find("'" + installer + "'") != std::string::npos;
    r.exit_code = known ? 0 : 1;
    if (known) r.out = R"({"Status": "Valid", "Subject": "CN=BRELT", "Ekus": ["1.3.6.1.4.1.311.10.3.13"]})";
    return r;
  });
  sys_.runner = &runner;
  sys_.publisher_eku = "1.3.6.1.4.1.311.10.3.13";
  core::updater::_apply_win(installer_, sys_);
  ASSERT_EQ(runner.calls_of(installer).size(), 1u) << "the maker-signed installer starts under its own path";
  EXPECT_EQ(runner.calls_of(installer).front().kind, fakes::FakeRunner::Kind::spawn_detached);
}

// The install folder comes from argv[0], UTF-8 text: under a user folder the ANSI code page
// cannot spell, it is still found, and its parent writable, so self-update stays available.
TEST_F(WindowsInstallerHandover, AnInstallFolderOutsideTheAnsiCodePageIsFoundFromTheProgramPath) {
  const auto install = dir_.path() / CYRILLIC_FOLDER / L"Zentu Desktop";
  std::filesystem::create_directories(install);
  util::record_program_path(platform::win_text::narrow((install / L"zentu-desktop.exe").wstring()));
  const auto sys = core::updater::_real_system();
  EXPECT_EQ(core::updater::_install_root(sys), std::filesystem::canonical(install));
  EXPECT_EQ(core::updater::_cannot_update_reason(sys), std::nullopt);
}

TEST_F(WindowsInstallerHandover, UnreadableSignaturesWithAPinnedPublisherRefuseAndStartNothing) {
  sys_.publisher_eku = "1.3.6.1.4.1.311.10.3.13";
  try {
    core::updater::_apply_win(installer_, sys_);
    FAIL() << "the installer was let through";
  } catch (const core::updater::UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("is not signed by BRELT"), std::string::npos) << e.what();
  }
  EXPECT_EQ(wait_for_text(args_, std::chrono::seconds(2)), "");
}

// The installed program's own file, as the real system description finds it: the publisher rule
// reads the signature of this very executable, so an unsigned build lets an unsigned installer
// through.
TEST_F(WindowsInstallerHandover, ThePublisherRuleReadsTheRunningExecutable) {
  // Started as "name" without its ending, as a command prompt may start it.
  util::record_program_path(self_path().replace_extension().string());
  auto sys = core::updater::_real_system();
  EXPECT_EQ(core::updater::_installed_win_exe(sys), self_path());
  fakes::FakeRunner runner;
  const auto self = self_path().string();
  runner.set_handler([&](const fakes::FakeRunner::Call& call) {
    platform::process::RunResult r;
    r.started = true;
    r.exit_code = 0;
    // Only the running executable's signature is readable: unsigned.
    r.out = call.argv.back().find(self) != std::string::npos
                ? R"({"Status": "NotSigned", "Subject": null, "Ekus": null})"
                : "";
    if (r.out.empty()) r.exit_code = 1;
    return r;
  });
  sys.runner = &runner;
  sys.publisher_eku = "1.3.6.1.4.1.311.10.3.13";
  core::updater::_apply_win(installer_, sys);
  EXPECT_EQ(runner.calls_of(installer_.string()).size(), 1u) << "the unsigned installer of an unsigned build starts";
}

}  // namespace

#else

TEST(WindowsInstallerHandover, RunsOnWindowsOnly) {
  GTEST_SKIP() << "the Windows installer hand-over runs on Windows only";
}

#endif
