/*
 * Starts programs in two ways: posix_spawnp for those whose end is waited for, and a double fork
 * with exec for those left to themselves. A captured run reads both outputs through pipes and then
 * reaps the child, all against one deadline. The detached variants differ only in the streams and
 * watch time they hand to detach, which learns of failures through a pipe. The runner has no data
 * members, so concurrent calls share no state of its own.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/process.h"

extern char** environ;

namespace platform::process {
namespace {

// The pointers borrow the strings of `argv`, which must stay alive and unchanged until the program
// has started. The closing null pointer marks the end for exec.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// argv[0] looked up on PATH the way the shell would, done before any fork.
std::string find_program(const std::string& name) {
  // A name with a slash is not checked here; a bad one shows up as a failed exec.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // `<=` lets an empty last entry count as the current directory: "/bin:" searches "/bin" and then
  // ".".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path dir = end == start ? std::filesystem::path(".") : std::filesystem::path(dirs.substr(start, end - start));
    const std::filesystem::path candidate = dir / name;
    struct stat st{};
    // Directories can pass the X_OK test too, so the candidate must also be a regular file.
    if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return candidate.string();
    start = end + 1;
  }
  return "";
}

class SystemRunner : public Runner {
 public:
  RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override {
    RunResult result;
    if (argv.empty()) return result;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec is set at creation, so a program started by another thread at this moment does
    // not inherit a write end and hold off end of file. The copies made by dup2 lose the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The actions run in the order added: closing earlier would take away the pipe ends that the
    // dup2 actions copy.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    // Our write ends close right after this; while they stayed open, the reads below would never
    // reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return result;
    }
    result.started = true;
    // One deadline covers both the reading and the wait for the exit, and the steady clock ignores
    // changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        // One read per ready pipe and round, so a program flooding one output holds off neither
        // the other nor the deadline check.
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, and the clean-up loop uses the same mark to avoid
          // closing twice.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // After a timeout the output read so far is kept and `exit_code` stays -1; the wait after the
    // kill prevents a zombie.
    if (result.timed_out) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return result;
    }
    // Both outputs are closed; the program may still run (it closed them itself): wait the rest.
    while (true) {
      // waitpid has no time limit of its own, so it is asked without blocking every 10 ms until
      // the deadline.
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return result;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return result;
      }
      ::usleep(10000);
    }
    // A program ended by a signal has no exit status and leaves `exit_code` at -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
  }

  // With no redirection among the actions, the program shares our three streams. The wait has no
  // limit, unlike the 24 hours of the base class.
  RunResult run_attached(const std::vector<std::string>& argv) override {
    RunResult result;
    if (argv.empty()) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    result.started = true;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
  }

  bool spawn_detached(const std::vector<std::string>& argv) override {
    return detach(argv, Streams::none, std::chrono::milliseconds(0));
  }
  bool spawn_detached_inheriting(const std::vector<std::string>& argv) override {
    return detach(argv, Streams::all, std::chrono::milliseconds(0));
  }
  bool launch_detached(const std::vector<std::string>& argv, std::chrono::milliseconds watch) override {
    return detach(argv, Streams::outputs, watch);
  }

 private:
  // Which of this program's standard streams the started program keeps; the others read from
  // and write to /dev/null.
  enum class Streams { none, outputs, all };

  // Fork, new session, fork again and exec in the grandchild, so that the program is adopted by
  // init and never left as our zombie. With a `watch` the intermediate process waits that long
  // for the program to end and reports a non-zero status. Only async-signal-safe calls after the
  // first fork; every failure comes back through a close-on-exec pipe.
  static bool detach(const std::vector<std::string>& argv, Streams streams, std::chrono::milliseconds watch) {
    if (argv.empty()) return false;
    // The search and the argument vector allocate memory, so both are finished before the fork: in
    // the child, another thread's lock on the allocator could stay held forever.
    const std::string program = find_program(argv[0]);
    if (program.empty()) return false;
    auto args = c_argv(argv);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(report[0]);
      ::close(report[1]);
      return false;
    }
    if (child == 0) {
      ::close(report[0]);
      ::setsid();
      // The grandchild is not the session leader, so it cannot acquire a controlling terminal by
      // opening one.
      const pid_t grandchild = ::fork();
      if (grandchild < 0) {
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(1);
      }
      if (grandchild > 0) {
        const timespec tick{0, 10 * 1000 * 1000};
        // A watch of 0 skips the loop and the intermediate process exits at once. With 25 ms it
        // checks three times, at 0, 10 and 20; a program still running after that goes unreported
        // and counts as started.
        for (long long waited = 0; waited < watch.count(); waited += 10) {
          int status = 0;
          if (::waitpid(grandchild, &status, WNOHANG) == grandchild) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
              // Only the arrival of bytes matters to the parent, not their value.
              const int failed = -1;
              (void)!::write(report[1], &failed, sizeof failed);
            }
            break;
          }
          ::nanosleep(&tick, nullptr);
        }
        ::_exit(0);
      }
      if (streams != Streams::all) {
        const int null_fd = ::open("/dev/null", streams == Streams::none ? O_RDWR : O_RDONLY);
        if (null_fd >= 0) {
          ::dup2(null_fd, 0);
          if (streams == Streams::none) {
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
          }
          // A descriptor of 2 or less is itself one of the standard streams and must stay open.
          if (null_fd > 2) ::close(null_fd);
        }
      }
      // Keep the report pipe (close-on-exec) and close every other descriptor above 2.
      if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
      // No signal stays blocked for the program because the starting thread had it blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), args.data(), environ);
      // execve returns only on failure; on success it closes the report pipe without a word.
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    // Waits for the intermediate process, and so for up to the whole watch time. A report is small
    // enough to sit in the pipe until it is read below.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got;
    do {
      got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // End of file without data means that exec succeeded and no bad status was seen during the
    // watch.
    return got == 0;
  }
};

}  // namespace

Runner& system_runner() {
  // Created on first use; the language makes this initialisation thread-safe.
  static SystemRunner runner;
  return runner;
}

}  // namespace platform::process
