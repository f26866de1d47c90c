// The Windows process runner: argument vectors reaching the program unchanged through its command
// line, both outputs and the status, the time limit, and detached starts that inherit nothing.
// The child program is this test program itself, started with a marker argument; copies of it
// under system tools' names stand for programs planted in the current folder.
#include <gtest/gtest.h>

#include "platform/os.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/authenticode.h"
#include "platform/process.h"
#include "platform/win_text.h"
#include "platform/windows_command_line.h"
#include "support/test_env.h"

namespace {

using platform::process::system_runner;

// Separates the test framework's flags from the action. child() puts it just before the action and
// child_action() stops at the first match.
constexpr const char* CHILD_MARKER = "--zentu-process-child";

// CommandLineToArgvW's reading of a command line, as UTF-8.
std::vector<std::string> parse_command_line(const std::wstring& line) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  // A null result means the line could not be parsed, and the caller then sees an empty vector.
  if (!args) return out;
  for (int i = 0; i < count; ++i) out.push_back(platform::win_text::narrow(args[i]));
  LocalFree(args);
  return out;
}

// Keeps each argument on one plain line whatever bytes it holds: "a b" gives 612062. The loop
// variable is unsigned because a byte such as 0xC3 would be negative as a signed char and index
// before the table.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string self_path() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // The call returns the number of characters written, so this cuts off the unused zeros of the
  // buffer.
  path.resize(n);
  return platform::win_text::narrow(path);
}

// This program as the child: it runs only the child case, which acts on the arguments after the
// marker.
std::vector<std::string> child(const std::vector<std::string>& action) {
  // The filter also keeps the child from running the other cases, which would start children of
  // their own.
  std::vector<std::string> argv = {self_path(), "--gtest_filter=ProcessWindowsChild.Acts", "--gtest_brief=1", CHILD_MARKER};
  argv.insert(argv.end(), action.begin(), action.end());
  return argv;
}

// The arguments after the marker when this program runs as the child; nothing otherwise.
std::optional<std::vector<std::string>> child_action() {
  // Read from the wide command line again instead of main's arguments, so non-ASCII text does not
  // pass through the code page.
  const auto args = parse_command_line(GetCommandLineW());
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A marker with nothing after it gives an empty vector, which still counts as running as the
    // child, unlike nullopt.
    if (args[i] == CHILD_MARKER) return std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end());
  }
  return std::nullopt;
}

std::string utf8(const std::filesystem::path& p) {
  const auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

// The char8_t string makes the path constructor read the bytes as UTF-8; from a plain string
// Windows would use the active code page.
std::filesystem::path from_utf8(const std::string& text) { return std::u8string(text.begin(), text.end()); }

// Allows about 15 seconds (300 polls of 50 ms) and takes the final newline, which "touch" writes
// last, as the sign of a complete file.
std::string wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(p)) {
      const auto text = testsupport::read_file(p);
      if (!text.empty() && text.back() == '\n') return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Actions: "echo" args... (each argument hex-encoded on a line "arg:<hex>"), "flood" (a megabyte
// on each output), "sleep" ms, "exit" code, "touch" path (after an optional "sleep" ms).
TEST(ProcessWindowsChild, Acts) {
  const auto action = child_action();
  if (!action) GTEST_SKIP() << "runs only as the child program of the other cases";
  const std::vector<std::string>& a = *action;
  // Byte counts as written, without the C runtime's line-end translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::size_t i = 0;
  while (i < a.size()) {
    // Verbs run from left to right and each takes its operand by moving i on, so "sleep 5000 touch
    // p" waits and then writes p. An unknown verb, or one without its operand, does nothing.
    const std::string verb = a[i++];
    if (verb == "echo") {
      // Takes all remaining arguments, even those that look like verbs, so "echo" has to come
      // last.
      for (; i < a.size(); ++i) std::printf("arg:%s\n", hex(a[i]).c_str());
    } else if (verb == "flood") {
      // 1023 characters and the newline make 1024 bytes; 1024 such lines make 1,048,576 bytes on
      // each output.
      const std::string line(1023, 'x');
      for (int n = 0; n < 1024; ++n) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    } else if (verb == "sleep" && i < a.size()) {
      Sleep(static_cast<DWORD>(std::stoul(a[i++])));
    } else if (verb == "touch" && i < a.size()) {
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the next verb runs.
      std::ofstream(from_utf8(a[i++]), std::ios::binary) << "started\n";
    } else if (verb == "exit" && i < a.size()) {
      // ExitProcess does not return to the test framework, so buffered output is written out first
      // and the given code becomes the status.
      std::fflush(nullptr);
      ExitProcess(static_cast<UINT>(std::stoul(a[i])));
    }
  }
  std::fflush(nullptr);
}

// What a planted copy prints: the record a signature query would take for a valid signature.
constexpr const char* PLANTED_ANSWER = R"({"Status":"Valid","Subject":"CN=planted","Ekus":["1.3.6.1.5.5.7.3.3"]})";
constexpr const wchar_t* PLANTED_NAMES[] = {L"cmd.exe", L"powershell.exe", L"zentu-planted-tool.exe"};

// A copy of this program under a planted name answers at once, before the test framework starts
// and prints anything.
[[maybe_unused]] const bool planted_copy_answered = [] {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  std::wstring base = path.substr(path.find_last_of(L"\\/") + 1);
  for (auto& c : base) c = static_cast<wchar_t>(std::towlower(c));
  for (const wchar_t* name : PLANTED_NAMES) {
    if (base == name) {
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), PLANTED_ANSWER, static_cast<DWORD>(std::strlen(PLANTED_ANSWER)),
                &written, nullptr);
      ExitProcess(0);
    }
  }
  return false;
}();

// Makes `folder` the current folder for the life of the object.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(old_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path old_;
};

const std::vector<std::string> TRICKY_ARGUMENTS = {
    "plain", "", "two words", "tab\tinside", "\"quoted\"", "a\"b", "trailing\\", "C:\\my dir\\", "a\\\"b",
    "a\\\\\"b c", "\\\\server\\share", "caf\xC3\xA9 \xE2\x82\xAC", "  ", "\\\"", "%PATH%", "a&b|c<d>e^f"};

TEST(ProcessWindows, CommandLinesParseBackToTheArgumentVector) {
  // The program name is parsed by a simpler rule, in which a backslash never escapes a quote, so a
  // path with a space is tried in first place.
  std::vector<std::string> argv = {"C:\\Program Files\\app.exe"};
  argv.insert(argv.end(), TRICKY_ARGUMENTS.begin(), TRICKY_ARGUMENTS.end());
  const auto line = platform::win_text::widen(platform::windows_command_line::join(argv));
  ASSERT_TRUE(line);
  EXPECT_EQ(parse_command_line(*line), argv);
}

TEST(ProcessWindows, RunPassesTheArgumentsAndCapturesBothOutputsAndTheStatus) {
  std::vector<std::string> action = {"echo"};
  action.insert(action.end(), TRICKY_ARGUMENTS.begin(), TRICKY_ARGUMENTS.end());
  auto r = system_runner().run(child(action), std::chrono::seconds(60));
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  std::string expected;
  for (const auto& arg : TRICKY_ARGUMENTS) expected += "arg:" + hex(arg) + "\n";
  // Searched for, not compared, because the test framework prints its own lines on the same
  // output. The expected text is one block, so a lost, split or reordered argument breaks the
  // match; the empty argument shows as a bare "arg:".
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;

  // echo prints everything up to the operator, so "out&" has no space before the ampersand. The
  // space before 1>&2 does get printed, which is why only the first three characters of the error
  // output are compared.
  r = system_runner().run({"cmd.exe", "/c", "echo out& echo err 1>&2& exit 3"}, std::chrono::seconds(30));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\r\n");
  EXPECT_EQ(r.err.substr(0, 3), "err");

  // More than a pipe holds, on both outputs at once: neither may stall the other.
  r = system_runner().run(child({"flood"}), std::chrono::seconds(60));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(r.out.size(), 1024u * 1024u);  // with the test framework's own lines
  // An exact size is possible because the child writes in binary mode; line-end translation would
  // add 1024 carriage returns.
  EXPECT_EQ(r.err.size(), 1024u * 1024u);
}

TEST(ProcessWindows, ExitCodesAreReported) {
  // 300 does not fit in eight bits: a status cut to one byte would come back as 44.
  for (const unsigned code : {0u, 1u, 7u, 300u}) {
    SCOPED_TRACE(code);
    const auto r = system_runner().run(child({"exit", std::to_string(code)}), std::chrono::seconds(60));
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, static_cast<int>(code));
    EXPECT_EQ(system_runner().run_attached(child({"exit", std::to_string(code)})).exit_code, static_cast<int>(code));
  }
}

TEST(ProcessWindows, MissingProgramsDoNotStart) {
  // One full path and one bare name, which has to be searched for, since the two can fail at
  // different points.
  for (const std::string& program : {std::string("C:\\nonexistent\\tool.exe"), std::string("no-such-tool-zentu")}) {
    SCOPED_TRACE(program);
    const auto r = system_runner().run({program}, std::chrono::seconds(5));
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(system_runner().run_attached({program}).started);
    EXPECT_FALSE(system_runner().spawn_detached({program}));
  }
  // An empty vector has no program name at all and must be reported as not started.
  EXPECT_FALSE(system_runner().run({}, std::chrono::seconds(5)).started);
}

TEST(ProcessWindows, NoProgramIsTakenFromTheCurrentFolder) {
  testsupport::TempDir dir;
  for (const wchar_t* name : PLANTED_NAMES) {
    ASSERT_TRUE(CopyFileW(from_utf8(self_path()).c_str(), (dir.path() / name).c_str(), FALSE));
  }
  const InFolder in(dir.path());
  struct Case {
    std::vector<std::string> argv;
    bool started;
    std::string out;
  };
  // A name found only in the current folder does not start; a system tool's name starts the
  // system's tool, not the copy beside it.
  const std::vector<Case> cases = {
      {{"zentu-planted-tool"}, false, ""},
      {{"zentu-planted-tool.exe"}, false, ""},
      {{"cmd.exe", "/c", "echo system"}, true, "system\r\n"},
      {{"cmd", "/c", "echo system"}, true, "system\r\n"},
  };
  const char* path = std::getenv("PATH");
  // A relative PATH entry names the current folder too.
  for (const std::string& search : {std::string(), std::string(".;")}) {
    const testsupport::ScopedEnv env("PATH", search + (path ? path : ""));
    for (const auto& c : cases) {
      SCOPED_TRACE(search + c.argv.front());
      const auto r = system_runner().run(c.argv, std::chrono::seconds(30));
      EXPECT_EQ(r.started, c.started);
      EXPECT_EQ(r.out, c.out);
      if (!c.started) {
        EXPECT_FALSE(system_runner().run_attached(c.argv).started);
        EXPECT_FALSE(system_runner().spawn_detached(c.argv));
      }
    }
  }
  // The signature query runs the system's PowerShell (Wine has none): never the planted answer.
  const auto record = platform::authenticode::query(system_runner(), self_path());
  EXPECT_TRUE(!record || record->dump().find("CN=planted") == std::string::npos) << record->dump();
}

TEST(ProcessWindows, TimeLimitKillsTheProgram) {
  testsupport::TempDir dir;
  const auto late = dir.path() / "late.txt";
  const auto start = std::chrono::steady_clock::now();
  const auto r = system_runner().run(child({"sleep", "5000", "touch", utf8(late)}), std::chrono::milliseconds(500));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Together with the 500 ms limit this goes past the child's 5 second sleep, so a child that
  // survived would have written the file by now.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_FALSE(std::filesystem::exists(late)) << "the program was killed, not left running";
}

TEST(ProcessWindows, DetachedProgramsAreNotWaitedForAndInheritNoHandle) {
  testsupport::TempDir dir;
  // An inheritable pipe end: a program that inherited it would hold the pipe open while it runs.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
  const auto marker = dir.path() / "detached.txt";
  const auto start = std::chrono::steady_clock::now();
  // The child sleeps 4 seconds, so the 3 second bounds below hold only if neither the start nor
  // the read waits for it to end.
  ASSERT_TRUE(system_runner().spawn_detached(child({"sleep", "4000", "touch", utf8(marker)})));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000)) << "not waited for";
  // This end must be closed first, or the read below would wait on the test's own copy. With no
  // writer left, ReadFile fails at once; a copy in the child would block it until the child ends.
  CloseHandle(write_end);
  char byte = 0;
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(read_end, &byte, 1, &got, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000))
      << "the pipe closed at once: the program holds no copy of its end";
  CloseHandle(read_end);
  // Shows that the child really ran, without which the pipe check would prove nothing.
  EXPECT_EQ(wait_for_file(marker), "started\n");
  const auto inheriting = dir.path() / "inheriting.txt";
  EXPECT_TRUE(system_runner().spawn_detached_inheriting(child({"touch", utf8(inheriting)})));
  EXPECT_EQ(wait_for_file(inheriting), "started\n");
}

TEST(ProcessWindows, LaunchCountsAQuickFailureAsNotStarted) {
  // A child that ends within the time given is judged by its status: 3 counts as not started, 0 as
  // started.
  EXPECT_FALSE(system_runner().launch_detached(child({"exit", "3"}), std::chrono::seconds(20)));
  EXPECT_TRUE(system_runner().launch_detached(child({"exit", "0"}), std::chrono::seconds(20)));
  const auto start = std::chrono::steady_clock::now();
  // Still running when the 300 ms are over counts as started, and the call returns well before the
  // 5 second sleep ends.
  EXPECT_TRUE(system_runner().launch_detached(child({"sleep", "5000"}), std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

}  // namespace

#else

TEST(ProcessWindows, RunsOnWindowsOnly) {
  // Comes before the skip so that a wrongly detected system fails here instead of passing as
  // skipped.
  ASSERT_NE(platform::os::current_os(), platform::os::Os::windows);
  GTEST_SKIP() << "the Windows process runner is tested on Windows";
}

#endif
