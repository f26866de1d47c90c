/*
 * Runs the helper either to its end, for an exit status, or in the background to keep ports
 * occupied. Both ways build argv from pointers into a local vector of strings, so that vector must
 * stay unchanged until the spawn. The background holder uses two pipes: the child's output tells
 * when it listens, and closing its input ends it. Check ready() before relying on the ports.
 */
#pragma once
// Starts the oauth-peer helper as a second process.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace oauth_test {

inline std::string peer_path() { return std::string(ZENTU_BINARY_DIR) + "/tests/oauth-peer"; }

// Runs the helper to its end; its exit status, or -1.
inline int run_peer(const std::vector<std::string>& args) {
  std::vector<std::string> all = {peer_path()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds listening sockets on `ports` in a process of its own until destroyed.
class PortHolder {
 public:
  explicit PortHolder(const std::vector<int>& ports) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A copy of this write end left in the child would keep its standard input open after the
    // destructor's close, and waitpid would never return.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all = {peer_path(), "hold"};
    for (int p : ports) all.push_back(std::to_string(p));
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char buf[16] = {};
    // The read blocks until the helper prints, or returns 0 when it exits first, which closing
    // out[1] above makes possible.
    ready_ = pid_ > 0 && read(out[0], buf, sizeof buf - 1) > 0 && std::string(buf).rfind("ready", 0) == 0;
    close(out[0]);
  }
  ~PortHolder() {
    close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

}  // namespace oauth_test
