// zentu-desktop.exe of the install layout started as a user would, under Wine: the diagnostic log
// under LOCALAPPDATA, the start-up error box (which the test reads and answers like a user), the
// single-instance lock, the exit status, and an offline update handed to an installer. With the
// real web-view DLL the view cannot be made here (Wine has no WebView2), so a start ends on the
// failure path; with the fake DLL in a copy of the layout the window opens and the program ends
// when it is closed.
// clang-format off
// The HTTP library before windows.h: it brings winsock2.h, which must come first.
#include <httplib.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_text.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using platform::win_text::narrow;

std::wstring wide(const std::string& text) { return platform::win_text::widen(text).value_or(std::wstring()); }

const char* const RUNTIME_KEY =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{"
    "F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The command-line form of one word (the rules CommandLineToArgvW reads).
std::wstring quoted(const std::wstring& word) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// One start of a program, with the test's environment (its LOCALAPPDATA), in `folder` when given.
class Launch {
 public:
  Launch(const fs::path& exe, const std::vector<std::string>& args, const std::optional<fs::path>& folder = {}) {
    std::wstring line = quoted(exe.wstring());
    for (const auto& a : args) line += L" " + quoted(wide(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    const std::wstring current = folder ? folder->wstring() : std::wstring();
    started_ = CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              folder ? current.c_str() : nullptr, &startup, &info_) != FALSE;
    if (started_) CloseHandle(info_.hThread);
  }
  ~Launch() {
    if (!started_) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
    CloseHandle(info_.hProcess);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return info_.dwProcessId; }
  // The exit status, or nothing while it still runs after `limit`.
  std::optional<DWORD> wait(std::chrono::milliseconds limit) {
    if (!started_ || WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

  // A top-level window of the process with the class name, once it exists.
  HWND find_window(const wchar_t* class_name, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      struct Search {
        DWORD pid;
        const wchar_t* class_name;
        HWND found;
      } search{pid(), class_name, nullptr};
      EnumWindows(
          [](HWND hwnd, LPARAM arg) -> BOOL {
            auto* s = reinterpret_cast<Search*>(arg);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            wchar_t name[64] = {};
            GetClassNameW(hwnd, name, 64);
            if (owner == s->pid && std::wstring(name) == s->class_name) {
              s->found = hwnd;
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&search));
      if (search.found) return search.found;
      if (wait(std::chrono::milliseconds(100))) return nullptr;  // ended without one
    }
    return nullptr;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

std::string text_of(HWND hwnd) {
  wchar_t text[2048] = {};
  DWORD_PTR length = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &length);
  return narrow(text);
}

// The message box's own text (its static control) and title, before the test presses OK.
struct Box {
  std::string title;
  std::string text;
};
std::optional<Box> answer_box(Launch& program) {
  const HWND box = program.find_window(L"#32770", std::chrono::seconds(60));
  if (!box) return std::nullopt;
  // The box gets its text once it has been made: wait for it as a user would.
  Box out;
  for (int attempt = 0; attempt < 100 && out.text.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = Box{text_of(box), text_of(GetDlgItem(box, 0xFFFF))};
  }
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return out;
}

std::string log_of(const testsupport::TempHome& home) {
  const fs::path log = home.path() / "AppData" / "Local" / "Corvaz" / "startup.log";
  std::error_code ec;
  if (!fs::exists(log, ec)) return "";
  // The log has the system's line ends; the checks read lines.
  std::string text = testsupport::read_file(log);
  std::erase(text, '\r');
  return text;
}

bool wait_for_log(const testsupport::TempHome& home, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log_of(home).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The runtime's version value of the current user, for the life of the object.
class RuntimeVersion {
 public:
  explicit RuntimeVersion(const std::optional<std::string>& pv) {
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(RUNTIME_KEY).c_str());
    if (!pv) return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(RUNTIME_KEY).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
      const std::wstring value = wide(*pv);
      RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
    }
  }
  ~RuntimeVersion() { RegDeleteTreeW(HKEY_CURRENT_USER, wide(RUNTIME_KEY).c_str()); }
};

fs::path installed_exe() { return fs::path(testsupport::app_dir()) / "zentu-desktop.exe"; }

// "  <line>" as it stands in the log after its time stamp.
bool has_line(const std::string& log, const std::string& line) {
  return log.find("  " + line + "\n") != std::string::npos;
}

TEST(WindowsStartup, WithTheRealLibraryAStartLogsItsChecksAndFailsThroughTheErrorBox) {
  struct Case {
    std::optional<std::string> pv;
    std::string runtime_line;
  };
  const std::vector<Case> cases = {
      {"120.0.2210.91", "WebView2 runtime: v120.0.2210.91"},
      {std::nullopt, "WebView2 runtime: NOT FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime_line);
    RuntimeVersion runtime(c.pv);
    testsupport::TempHome home;
    // A word outside every Western ANSI code page: the program reads its command line as UTF-8
    // because its manifest asks for that code page.
    Launch program(installed_exe(),
                   {"\xd0\x9e\xd0\xb1\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5"});
    ASSERT_TRUE(program.started());
    const auto box = answer_box(program);
    ASSERT_TRUE(box) << log_of(home);
    const auto status = program.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1u);

    const std::string log = log_of(home);
    const fs::path log_path = home.path() / "AppData" / "Local" / "Corvaz" / "startup.log";
    EXPECT_EQ(box->title, "Zentu Desktop \xe2\x80\x94 startup error");
    EXPECT_EQ(box->text,
              "Zentu Desktop could not start.\n\nPlease send this "
              "log file to the Zentu Desktop team:\n" +
                  log_path.string());
    EXPECT_TRUE(std::regex_search(log, std::regex("  start argv=\\['[^\n]*zentu-desktop\\.exe', "
                                                  "'\xd0\x9e\xd0\xb1\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd"
                                                  "\xd0\xb8\xd0\xb5'\\] \\S+ platform=Windows\\S* frozen=False\n")))
        << log;
    EXPECT_TRUE(has_line(log, c.runtime_line)) << log;
    EXPECT_TRUE(has_line(log,
                         "process arch: 64bit (64-bit), "
                         "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=<unset>"))
        << log;
    EXPECT_TRUE(has_line(log, "libwebview.dll: import OK")) << log;
    EXPECT_TRUE(has_line(log,
                         "mime types before pin: {'.js': "
                         "'text/javascript', '.css': 'text/css'} (pinned "
                         ".js=text/javascript .css=text/css)"))
        << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(  \[oauth_bridge\] callback relay listening on 127\.0\.0\.1:\d+\n)")))
        << log;
    EXPECT_TRUE(has_line(log,
                         "[updater] this build has no update channel (it "
                         "carries no manifest signing key) "
                         "\xe2\x80\x94 skipping update check"))
        << log;
    EXPECT_TRUE(has_line(log, "window created; starting event loop")) << log;
    EXPECT_TRUE(has_line(log, "[webview] INFO web-view library 0.12.0 loaded from " +
                                  (testsupport::app_dir() / "libwebview.dll").make_preferred().string()))
        << log;
    EXPECT_NE(log.find("  STARTUP FAILED:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("webview_create failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("event loop exited cleanly"), std::string::npos) << log;
  }
}

TEST(WindowsStartup, ASecondStartForwardsItsLaunchWordToTheRunningOneAndEnds) {
  testsupport::TempHome first_home;
  Launch first(installed_exe(), {});
  ASSERT_TRUE(first.started());
  // The first start holds the lock while its error box waits for the user.
  ASSERT_TRUE(first.find_window(L"#32770", std::chrono::seconds(60))) << log_of(first_home);
  {
    testsupport::TempHome second_home;
    const std::string link = "zentu://app-open?oid%3Dabc123&resetPassCode%3Dsecret";
    Launch second(installed_exe(), {link});
    ASSERT_TRUE(second.started());
    const auto status = second.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << log_of(second_home);
    EXPECT_EQ(*status, 0u);
    const std::string log = log_of(second_home);
    const auto duplicate = log.find(
        "  another instance is already running "
        "\xe2\x80\x94 duplicate launch, exiting\n");
    const auto forwarding = log.find(
        "  forwarding zentu://app-open (reset-password) callback to "
        "running instance: ");
    EXPECT_NE(duplicate, std::string::npos) << log;
    EXPECT_NE(forwarding, std::string::npos) << log;
    EXPECT_LT(duplicate, forwarding) << log;
    EXPECT_EQ(log.find("abc123"), std::string::npos) << "the link's secrets are masked: " << log;
    EXPECT_EQ(log.find("WebView2 runtime"), std::string::npos) << log;
  }
  ASSERT_TRUE(answer_box(first));
  EXPECT_EQ(first.wait(std::chrono::seconds(60)), std::optional<DWORD>(1));
}

TEST(WindowsStartup, WithAWorkingViewTheWindowOpensAndClosingItEndsTheProgram) {
  // A copy of the layout whose web-view DLL is the fake one.
  testsupport::TempDir install;
  const fs::path app = install.path() / "Zentu Desktop";
  fs::copy(testsupport::app_dir(), app, fs::copy_options::recursive);
  fs::copy_file(ZENTU_FAKE_WEBVIEW, app / "libwebview.dll", fs::copy_options::overwrite_existing);
  testsupport::write_file(app / "VERSION", "1.4.2\n");
  testsupport::TempHome home;
  testsupport::ScopedEnv load_pages("FAKE_WEBVIEW_LOAD_PAGES", "1");
  Launch program(app / "zentu-desktop.exe", {});
  ASSERT_TRUE(program.started());
  const HWND window = program.find_window(L"ZentuDesktopWindow", std::chrono::seconds(60));
  ASSERT_TRUE(window) << log_of(home);
  EXPECT_EQ(text_of(window).rfind("Zentu Desktop 1.4.2", 0), 0u) << text_of(window);
  EXPECT_TRUE(IsWindowVisible(window));
  ASSERT_TRUE(wait_for_log(home, "[webview] INFO web-view library 0.12.0-fake loaded from")) << log_of(home);
  // The page is served over loopback, with the pinned types, and its load is logged.
  ASSERT_TRUE(wait_for_log(home, "  page loaded: http://127.0.0.1:")) << log_of(home);
  std::smatch m;
  const std::string before = log_of(home);
  ASSERT_TRUE(std::regex_search(before, m, std::regex(R"(  page loaded: http://127\.0\.0\.1:(\d+)/index\.html\n)")))
      << before;
  httplib::Client server("127.0.0.1", std::stoi(m[1].str()));
  const auto page = server.Get("/index.html");
  ASSERT_TRUE(page) << "the page server does not answer";
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, testsupport::read_file(app / "ui" / "dist" / "index.html"));
  const auto script = server.Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
  PostMessageW(window, WM_CLOSE, 0, 0);
  const auto status = program.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status) << log_of(home);
  EXPECT_EQ(*status, 0u);
  const std::string log = log_of(home);
  EXPECT_TRUE(has_line(log, "window created; starting event loop")) << log;
  EXPECT_TRUE(has_line(log, "event loop exited cleanly")) << log;
  EXPECT_EQ(log.find("STARTUP FAILED"), std::string::npos) << log;
}

TEST(WindowsStartup, AWebViewLibraryInTheCurrentFolderIsNeverLoaded) {
  // A layout without the DLL, started from a folder that holds one.
  testsupport::TempDir install;
  const fs::path app = install.path() / "Zentu Desktop";
  fs::copy(testsupport::app_dir(), app, fs::copy_options::recursive);
  fs::remove(app / "libwebview.dll");
  testsupport::TempDir current;
  fs::copy_file(ZENTU_FAKE_WEBVIEW, current.path() / "libwebview.dll");
  testsupport::TempHome home;
  Launch program(app / "zentu-desktop.exe", {}, current.path());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(answer_box(program)) << log_of(home);
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), std::optional<DWORD>(1));
  const std::string log = log_of(home);
  EXPECT_NE(log.find("  libwebview.dll: FAILED \xe2\x80\x94 OSError('[WinError 126] "), std::string::npos) << log;
  // The failed load is only reported; the start goes on to the window and fails there.
  EXPECT_TRUE(has_line(log,
                       "mime types before pin: {'.js': 'text/javascript', '.css': 'text/css'} (pinned "
                       ".js=text/javascript .css=text/css)"))
      << log;
  EXPECT_NE(log.find("  [webview] ERROR the web-view library " + (app / "libwebview.dll").make_preferred().string() +
                     " could not be loaded: [WinError 126] "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  STARTUP FAILED:\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("0.12.0-fake"), std::string::npos) << log;
}

// The path arrives as one UTF-8 word; a folder and a name outside every Western ANSI code page
// must reach the check, the log and the installer start whole.
TEST(WindowsStartup, AnOfflineUpdateIsHandedToTheInstallerDetachedAndSilent) {
  struct Case {
    std::string folder;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Downloads", "ZentuDesktopSetup-9.9.9.exe"},
      {"\xd0\x97\xd0\xb0\xd0\xb3\xd1\x80\xd1\x83\xd0\xb7\xd0\xba\xd0\xb8",
       "Zentu \xd0\x9e\xd0\xb1\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + "\\" + c.name);
    testsupport::TempDir downloads;
    const fs::path folder = downloads.path() / wide(c.folder);
    fs::create_directories(folder);
    const fs::path installer = folder / wide(c.name);
    const std::string installer_text = narrow(installer.wstring());
    fs::copy_file(ZENTU_FAKE_INSTALLER, installer);
    testsupport::TempHome home;
    Launch program(installed_exe(), {"--apply-update", installer_text});
    ASSERT_TRUE(program.started());
    const auto status = program.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << log_of(home);
    EXPECT_EQ(*status, 0u) << log_of(home);
    const fs::path args = installer.wstring() + L".args";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!fs::exists(args, ec) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the installer's write has ended
    ASSERT_TRUE(fs::exists(args, ec)) << log_of(home);
    EXPECT_EQ(testsupport::read_file(args), "/SILENT\n/NORESTART\nno console\n");
    EXPECT_TRUE(has_line(log_of(home), "[updater] applying update from " + installer_text)) << log_of(home);
  }
}

}  // namespace
