#include "app/diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "core/diag_line.h"
#include "core/logger.h"
#include "support/test_env.h"

namespace {

using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kStamped(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}  .*)");

TEST(Diag, WritesRedactedStampedLinesWithPrivateModes) {
  TempHome home;
  app::_diag("callback https://x/?code=abc&state=1");
  app::_diag("trace:\n  frame one\n  frame two");
  const auto log = home.data_dir() / "startup.log";
  const auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], kStamped));
  EXPECT_EQ(lines[0].substr(19), "  callback https://x/?code=***&state=1");
  EXPECT_EQ(lines[1].substr(19), "  trace:");
  EXPECT_EQ(lines[2], "  frame one");  // continuation lines carry no time
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);
  ::chmod(log.c_str(), 0644);
  app::_diag("again");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(Diag, EveryWriterWritesUtf8) {
  TempHome home;
  app::_diag("forwarding signinwithapple://cb?state=\xff\xfe&x=\xc3");
  core::diag_line::append_to_diag_log(core::diag_line::format_line("[updater] ", "file \xed\xa0\x80.tar.gz"));
  const std::string text = read_file(home.data_dir() / "startup.log");
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(19), "  forwarding signinwithapple://cb?state=\xef\xbf\xbd\xef\xbf\xbd&x=\xef\xbf\xbd");
  EXPECT_EQ(lines[1].substr(19), "  [updater] file \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.tar.gz");
}

TEST(Diag, EveryTaggedWriterMasksSecrets) {
  // The session store's writer included, whose messages name no secret today.
  for (const std::string tag : {"[session_store] ", "[updater] ", "[oauth_bridge] ", ""}) {
    SCOPED_TRACE(tag);
    TempHome home;
    const core::Logger log{tag};
    log("load: keychain read failed: access_token=abc123 \"password\": \"pw\"");
    const auto lines = lines_of(read_file(home.data_dir() / "startup.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(19), "  " + tag + "load: keychain read failed: access_token=*** \"password\": \"***\"");
  }
}

TEST(Diag, LineLayoutPerPlatform) {
  const std::string unix_line = core::diag_line::format_line_for(platform::os::Os::linux_os, "[updater] ", "a\nb");
  EXPECT_TRUE(std::regex_match(unix_line, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}  \[updater\] a\nb\n)")));
  const std::string win_line = core::diag_line::format_line_for(platform::os::Os::windows, "", "a\nb");
  EXPECT_EQ(win_line.substr(19), "  a\r\nb\r\n");
}

TEST(Diag, NeverFailsWhenTheFolderCannotBeMade) {
  TempHome home;
  write_file(home.data_dir(), "a file where the folder should be");
  EXPECT_NO_THROW(app::_diag("lost line"));
  EXPECT_THROW(app::_diag_log_path(), std::filesystem::filesystem_error);
  EXPECT_NO_THROW(app::_scrub_existing_log());
}

TEST(Diag, TwoProcessesAppendingLoseNoLineAndNeverMixLines) {
  TempHome home;
  constexpr int kLines = 1500;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    if (pid == 0) {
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
  const auto lines = lines_of(read_file(home.data_dir() / "startup.log"));
  ASSERT_EQ(lines.size(), 2u * kLines);
  const std::regex whole(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}  writer([01]) \d+ (a{200}|b{200}))");
  int seen[2] = {0, 0};
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    const int writer = m[1].str()[0] - '0';
    EXPECT_EQ(m[2].str()[0], 'a' + writer);
    ++seen[writer];
  }
  EXPECT_EQ(seen[0], kLines);
  EXPECT_EQ(seen[1], kLines);
}

class Scrub : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return home_.data_dir() / "startup.log"; }
  TempHome home_;
};

TEST_F(Scrub, MasksLeftoverSecretsOnceAndThenLeavesTheLogAlone) {
  write_file(log(), "2024-01-01T00:00:00  old ?code=leak&x=1\r\n2024-01-01T00:00:01  {\"password\": \"pw\"}\r\n");
  ::chmod(log().c_str(), 0644);
  app::_scrub_existing_log();
  EXPECT_EQ(read_file(log()), "2024-01-01T00:00:00  old ?code=***&x=1\n2024-01-01T00:00:01  {\"password\": \"***\"}\n");
  EXPECT_EQ(mode_of(log()), 0600u);
  ::chmod(log().c_str(), 0640);
  app::_scrub_existing_log();
  EXPECT_EQ(mode_of(log()), 0640u);  // nothing to mask: untouched
}

TEST_F(Scrub, CleanLogKeepsItsBytesAndMode) {
  const std::string clean = "2024-01-01T00:00:00  fine\r\nline two\n";
  write_file(log(), clean);
  ::chmod(log().c_str(), 0644);
  app::_scrub_existing_log();
  EXPECT_EQ(read_file(log()), clean);
  EXPECT_EQ(mode_of(log()), 0644u);
}

TEST_F(Scrub, LogWithBytesThatAreNotUtf8IsStillMasked) {
  // Without a secret it keeps its bytes; with one it is rewritten once, as UTF-8.
  const std::string clean = "fine \xff\xfe\n";
  write_file(log(), clean);
  app::_scrub_existing_log();
  EXPECT_EQ(read_file(log()), clean);
  write_file(log(), "old code=secret \xff\xfe\nmore\n");
  app::_scrub_existing_log();
  EXPECT_EQ(read_file(log()), "old code=*** \xef\xbf\xbd\xef\xbf\xbd\nmore\n");
}

TEST_F(Scrub, AFifoAtTheLogsPathIsLeftAloneWithoutWaitingForAWriter) {
  std::filesystem::create_directories(home_.data_dir());
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  EXPECT_TRUE(testsupport::returns_despite_fifo(log(), [] { app::_scrub_existing_log(); }));
  struct stat st{};
  ASSERT_EQ(::lstat(log().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Scrub, NoLogYetCreatesTheFolderOnly) {
  app::_scrub_existing_log();
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir()));
  EXPECT_EQ(mode_of(home_.data_dir()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(log()));
}

}  // namespace
