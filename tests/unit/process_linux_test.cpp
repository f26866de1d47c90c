// The Linux process runner: argument vectors without a shell, the time limit, detached starts in
// a session of their own, and no descriptor leaking into started programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/process.h"
#include "support/test_env.h"

namespace {

using platform::process::system_runner;
using testsupport::read_file;

// Polls 300 times, 50 ms apart, so for about 15 seconds. The final newline marks a finished write:
// a file that exists but is empty or half written is polled again. Gives an empty string when the
// time runs out.
std::string wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(p)) {
      const auto text = read_file(p);
      if (!text.empty() && text.back() == '\n') return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

TEST(ProcessRunner, RunCapturesBothOutputsAndTheStatus) {
  // The shell takes the word after the script as $0, so the odd argument arrives as $1. If it were
  // read as shell text, it would be cut at the semicolon and x would be run.
  const auto r = system_runner().run({"sh", "-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "a b; $(x)"},
                                     std::chrono::seconds(30));
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out a b; $(x)") << "arguments reach the program unchanged";
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(system_runner().run({"/nonexistent/tool"}, std::chrono::seconds(5)).started);
  EXPECT_FALSE(system_runner().run({"no-such-tool-on-path-zentu"}, std::chrono::seconds(5)).started);
}

TEST(ProcessRunner, TimeLimitKillsTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = system_runner().run({"sleep", "30"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProcessRunner, DetachedProgramsRunInTheirOwnSessionWithOnlyTheStandardStreams) {
  testsupport::TempDir dir;
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 0);
  for (const bool inherit : {false, true}) {
    SCOPED_TRACE(inherit);
    const auto out = dir.path() / (inherit ? "inherit.txt" : "null.txt");
    // Splitting the stat line into words makes $6 the session id; the name field, (sh), has no
    // space that would shift the count. $$ stays the script shell's pid inside the substitutions,
    // so ls lists that shell's descriptors and not its own.
    const std::string script = "set -- $(cat /proc/$$/stat); echo \"sid=$6 fds=$(ls /proc/$$/fd | tr '\\n' ' ')\" > '" +
                               out.string() + "'";
    const std::vector<std::string> argv = {"/bin/sh", "-c", script};
    ASSERT_TRUE(inherit ? system_runner().spawn_detached_inheriting(argv) : system_runner().spawn_detached(argv));
    const std::string text = wait_for_file(out);
    ASSERT_FALSE(text.empty());
    // The space after the id keeps session 12 from matching the start of 123.
    EXPECT_EQ(text.find("sid=" + std::to_string(::getsid(0)) + " "), std::string::npos) << text;
    EXPECT_NE(text.find("fds=0 1 2 "), std::string::npos) << text;
  }
  ::close(leaked);
  EXPECT_FALSE(system_runner().spawn_detached({"no-such-tool-on-path-zentu"}));
}

TEST(ProcessRunner, DetachedProgramsStartWithNoSignalBlocked) {
  testsupport::TempDir dir;
  // The program reads its own mask (the shell's own would show what it blocks while it waits).
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  // The signal mask passes through fork and exec, so the program would start with SIGTERM blocked
  // unless the runner clears it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  const auto out = dir.path() / "mask.txt";
  // Kept in a variable so that the mask is restored before a failed assertion can leave the case.
  const bool started =
      system_runner().spawn_detached({"/bin/sh", "-c", "exec grep SigBlk /proc/self/status > '" + out.string() + "'"});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(started);
  // Each hex digit covers four signals; SIGTERM, number 15, would show as 4000 at the end.
  EXPECT_EQ(wait_for_file(out), "SigBlk:\t0000000000000000\n");
}

TEST(ProcessRunner, RunAttachedReportsTheStatus) {
  EXPECT_EQ(system_runner().run_attached({"sh", "-c", "exit 4"}).exit_code, 4);
  EXPECT_FALSE(system_runner().run_attached({"/nonexistent/tool"}).started);
}

}  // namespace
