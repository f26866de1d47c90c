#include "app/diag.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#endif

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/diag_line.h"
#include "core/logger.h"
#include "platform/os.h"
#include "support/test_env.h"

namespace {

using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempHome;
using testsupport::write_file;

const bool kOnWindows = platform::os::current_os() == platform::os::Os::windows;
// Windows files carry no mode bits (the profile's access rules keep the log private there).
const bool kHasModes = !kOnWindows;

// A temporary home that holds the diagnostic log: on Windows the log lives in the local
// application data folder, which is pointed into the temporary home as well.
class LogHome {
 public:
  LogHome() {
    // The override is optional because only Windows needs it. It reads home_, which is therefore
    // declared first.
    if (kOnWindows) local_app_data_.emplace("LOCALAPPDATA", home_.path().string());
  }
  std::filesystem::path folder() const { return kOnWindows ? home_.path() / "Corvaz" : home_.data_dir(); }
  std::filesystem::path log() const { return folder() / "startup.log"; }

 private:
  TempHome home_;
  std::optional<ScopedEnv> local_app_data_;
};

unsigned mode_of(const std::filesystem::path& p) {
  // The mask keeps the set-id and sticky bits as well, so a stray one would fail a comparison with
  // 0600.
  return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
}

void set_mode(const std::filesystem::path& p, unsigned mode) {
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode), std::filesystem::perm_options::replace);
}

// Text as the program writes it on this system: CR LF at every line end on Windows.
std::string written(const std::string& text) {
  if (!kOnWindows) return text;
  std::string out;
  // Expects bare \n in the input: a text that already had \r\n would come out with \r\r\n on
  // Windows.
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The lines of the log, split at this system's line end; an unfinished last line comes back as it is.
std::vector<std::string> lines_of(const std::string& text) {
  const std::string end_of_line = written("\n");
  std::vector<std::string> lines;
  // A line end at the very end adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and
  // an empty text gives none. With "a\nb\n" the loop continues at 2 and stops at 4, the size of
  // the text.
  for (std::size_t from = 0; from < text.size();) {
    const auto end = text.find(end_of_line, from);
    lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + end_of_line.size();
  }
  return lines;
}

// The stamp is 19 characters long, 10 for the date, 1 for the T and 8 for the time, so substr(19)
// in the tests starts at the two spaces after it.
const std::regex kStamped(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}  .*)");

TEST(Diag, WritesRedactedStampedLinesWithPrivateModes) {
  LogHome home;
  app::_diag("callback https://x/?code=abc&state=1");
  app::_diag("trace:\n  frame one\n  frame two");
  const auto log = home.log();
  const auto lines = lines_of(read_file(log));
  // One line from the first call and three from the second, whose message contains two line
  // breaks.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], kStamped));
  EXPECT_EQ(lines[0].substr(19), "  callback https://x/?code=***&state=1");
  EXPECT_EQ(lines[1].substr(19), "  trace:");
  EXPECT_EQ(lines[2], "  frame one");  // continuation lines carry no time
  if (kHasModes) {
    EXPECT_EQ(mode_of(home.folder()), 0700u);
    EXPECT_EQ(mode_of(log), 0600u);
    // Loosens the mode to show that the next append makes an existing log private again.
    set_mode(log, 0644);
    app::_diag("again");
    EXPECT_EQ(mode_of(log), 0600u);
  }
}

TEST(Diag, EveryWriterWritesUtf8) {
  LogHome home;
  app::_diag("forwarding signinwithapple://cb?state=\xff\xfe&x=\xc3");
  // Goes around _diag and uses the shared formatter and appender directly, so the replacement of
  // bytes is checked on that path too.
  core::diag_line::append_to_diag_log(core::diag_line::format_line("[updater] ", "file \xed\xa0\x80.tar.gz"));
  const std::string text = read_file(home.log());
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u);
  // Each invalid byte becomes one U+FFFD, written as ef bf bd: two for ff fe, one for the cut-off
  // c3. The encoded surrogate in the second line counts as three bytes and gives three.
  EXPECT_EQ(lines[0].substr(19), "  forwarding signinwithapple://cb?state=\xef\xbf\xbd\xef\xbf\xbd&x=\xef\xbf\xbd");
  EXPECT_EQ(lines[1].substr(19), "  [updater] file \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.tar.gz");
}

TEST(Diag, EveryTaggedWriterMasksSecrets) {
  // The session store's writer included, whose messages name no secret today.
  for (const std::string tag : {"[session_store] ", "[updater] ", "[oauth_bridge] ", ""}) {
    SCOPED_TRACE(tag);
    // A new home for every tag, so each log holds exactly one line.
    LogHome home;
    const core::Logger log{tag};
    log("load: keychain read failed: access_token=abc123 \"password\": \"pw\"");
    const auto lines = lines_of(read_file(home.log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(19), "  " + tag + "load: keychain read failed: access_token=*** \"password\": \"***\"");
  }
}

TEST(Diag, LineLayoutPerPlatform) {
  // The system is passed as an argument, so both layouts can be checked on any machine.
  const std::string unix_line = core::diag_line::format_line_for(platform::os::Os::linux_os, "[updater] ", "a\nb");
  EXPECT_TRUE(std::regex_match(unix_line, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}  \[updater\] a\nb\n)")));
  const std::string win_line = core::diag_line::format_line_for(platform::os::Os::windows, "", "a\nb");
  EXPECT_EQ(win_line.substr(19), "  a\r\nb\r\n");
}

TEST(Diag, NeverFailsWhenTheFolderCannotBeMade) {
  LogHome home;
  // A file in the folder's place makes creating the folder fail for every user, which removing
  // permissions would not do for root.
  write_file(home.folder(), "a file where the folder should be");
  EXPECT_NO_THROW(app::_diag("lost line"));
  EXPECT_THROW(app::_diag_log_path(), std::filesystem::filesystem_error);
  EXPECT_NO_THROW(app::_scrub_existing_log());
}

#ifndef _WIN32  // the writers are forked copies of this process; Windows has no fork
TEST(Diag, TwoProcessesAppendingLoseNoLineAndNeverMixLines) {
  LogHome home;
  constexpr int kLines = 1500;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    // The child has to leave through _exit: returning would run the remaining tests a second time,
    // and exit() would flush buffers copied from the parent.
    if (pid == 0) {
      // Each writer fills its lines with a letter of its own, so a piece of the other writer's
      // line would break the pattern below.
      const std::string filler(200, static_cast<char>('a' + writer));
      for (int i = 0; i < kLines; ++i) app::_diag("writer" + std::to_string(writer) + " " + std::to_string(i) + " " + filler);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = lines_of(read_file(home.log()));
  // 2 × 1500 = 3000 lines; a lost or split line would change the count.
  ASSERT_EQ(lines.size(), 2u * kLines);
  const std::regex whole(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}  writer([01]) \d+ (a{200}|b{200}))");
  int seen[2] = {0, 0};
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    const int writer = m[1].str()[0] - '0';
    // Writer 0 must come with "a" and writer 1 with "b", so a header joined to the other writer's
    // filler is caught as well.
    EXPECT_EQ(m[2].str()[0], 'a' + writer);
    ++seen[writer];
  }
  EXPECT_EQ(seen[0], kLines);
  EXPECT_EQ(seen[1], kLines);
}
#endif

class Scrub : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return home_.log(); }
  LogHome home_;
};

TEST_F(Scrub, MasksLeftoverSecretsOnceAndThenLeavesTheLogAlone) {
  // The log is given \r\n on purpose: a rewrite brings line ends to the system's own form, so on
  // Unix the \r disappears along with the secrets.
  write_file(log(), "2024-01-01T00:00:00  old ?code=leak&x=1\r\n2024-01-01T00:00:01  {\"password\": \"pw\"}\r\n");
  set_mode(log(), 0644);
  app::_scrub_existing_log();
  EXPECT_EQ(read_file(log()),
            written("2024-01-01T00:00:00  old ?code=***&x=1\n2024-01-01T00:00:01  {\"password\": \"***\"}\n"));
  if (kHasModes) {
    EXPECT_EQ(mode_of(log()), 0600u);
    // A mode of 0640 serves as a marker: a second rewrite would set it back to 0600.
    set_mode(log(), 0640);
    app::_scrub_existing_log();
    EXPECT_EQ(mode_of(log()), 0640u);  // nothing to mask: untouched
  }
}

TEST_F(Scrub, CleanLogKeepsItsBytesAndMode) {
  // Mixed line ends would not survive a rewrite, so equal bytes show that the file was left alone.
  // The open mode 0644 stays too, since the scrub tightens it only when it rewrites.
  const std::string clean = "2024-01-01T00:00:00  fine\r\nline two\n";
  write_file(log(), clean);
  set_mode(log(), 0644);
  app::_scrub_existing_log();
  EXPECT_EQ(read_file(log()), clean);
  if (kHasModes) {
    EXPECT_EQ(mode_of(log()), 0644u);
  }
}

TEST_F(Scrub, LogWithBytesThatAreNotUtf8IsStillMasked) {
  // Without a secret it keeps its bytes; with one it is rewritten once, as UTF-8.
  const std::string clean = "fine \xff\xfe\n";
  write_file(log(), clean);
  app::_scrub_existing_log();
  EXPECT_EQ(read_file(log()), clean);
  write_file(log(), "old code=secret \xff\xfe\nmore\n");
  app::_scrub_existing_log();
  EXPECT_EQ(read_file(log()), written("old code=*** \xef\xbf\xbd\xef\xbf\xbd\nmore\n"));
}

#ifndef _WIN32  // Windows has no FIFOs in the file system: its named pipes live apart from any folder
TEST_F(Scrub, AFifoAtTheLogsPathIsLeftAloneWithoutWaitingForAWriter) {
  std::filesystem::create_directories(home_.folder());
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  EXPECT_TRUE(testsupport::returns_despite_fifo(log(), [] { app::_scrub_existing_log(); }));
  struct stat st{};
  ASSERT_EQ(::lstat(log().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
#endif

#ifdef __linux__  // a tmpfs of its own, in a mount namespace of the test's child process
// The data folder on a tmpfs filled to its last byte: the masked log (longer than the old one,
// as "***" is longer than each value) cannot be written, and the old log stays whole; once
// there is room again, the scrub masks it and leaves nothing of its own beside it.
TEST_F(Scrub, ADiskThatIsFullToTheLastByteKeepsTheOldLogWhole) {
  std::string old_log;
  for (int i = 0; i < 1900; ++i) old_log += "2024-01-01T00:00:00  line " + std::to_string(i) + " code=1 otp=2 end\n";
  std::filesystem::create_directories(home_.folder());
  testsupport::TempDir out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only the child's own view of the folder changes; the result is copied out before it ends.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", home_.folder().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
      ::_exit(78);
    write_file(log(), old_log);
    const int filler = ::open((home_.folder() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(65536, 'f');
    for (std::size_t n = block.size(); n > 0; n /= 2) {
      while (::write(filler, block.data(), n) == static_cast<ssize_t>(n)) {
      }
    }
    if (::write(filler, "f", 1) != -1 || errno != ENOSPC) ::_exit(79);
    const auto entries = [&] {
      std::set<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(home_.folder())) names.insert(e.path().filename());
      std::string text;
      for (const auto& name : names) text += name + " ";
      return text;
    };
    app::_scrub_existing_log();
    write_file(out.path() / "full.log", read_file(log()));
    write_file(out.path() / "full.entries", entries());
    ::close(filler);
    std::filesystem::remove(home_.folder() / "filler");
    app::_scrub_existing_log();
    write_file(out.path() / "room.log", read_file(log()));
    write_file(out.path() / "room.entries", entries());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for this user";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(out.path() / "full.log"), old_log);
  EXPECT_EQ(read_file(out.path() / "full.entries"), "filler startup.log ");
  std::string masked = old_log;
  for (std::size_t at = 0; (at = masked.find("code=1 otp=2", at)) != std::string::npos; at += 1)
    masked.replace(at, 12, "code=*** otp=***");
  EXPECT_EQ(read_file(out.path() / "room.log"), masked);
  EXPECT_EQ(read_file(out.path() / "room.entries"), "startup.log ");
}
#endif

TEST_F(Scrub, NoLogYetCreatesTheFolderOnly) {
  // With no log to read, the scrub still prepares the private folder but must not leave an empty
  // log behind.
  app::_scrub_existing_log();
  EXPECT_TRUE(std::filesystem::is_directory(home_.folder()));
  if (kHasModes) {
    EXPECT_EQ(mode_of(home_.folder()), 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(log()));
}

}  // namespace
