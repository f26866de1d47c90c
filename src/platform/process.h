#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct RunResult {
  bool started = false;     // false: the program could not be started (not found, no access)
  bool timed_out = false;   // true: killed after the time limit
  int exit_code = -1;       // exit status when it ended on its own; -1 otherwise
  std::string out;          // standard output
  std::string err;          // standard error
};

// Runs programs from an argument vector (argv[0] searched on PATH), never through a shell. The
// started program inherits no open descriptor beyond the three standard streams.
// Thread-safe; never throws.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs to completion or until `limit` has passed (then kills it); captures both outputs.
  virtual RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
  // Starts a program detached in a new session, outputs to /dev/null, not waited for.
  // Returns true when it was started.
  virtual bool spawn_detached(const std::vector<std::string>& argv) = 0;
  // Runs to completion with the program's own standard streams (nothing captured, no limit).
  virtual RunResult run_attached(const std::vector<std::string>& argv) {
    return run(argv, std::chrono::hours(24));
  }
  // Like spawn_detached, but the started program keeps this program's three standard streams.
  virtual bool spawn_detached_inheriting(const std::vector<std::string>& argv) {
    return spawn_detached(argv);
  }
  // Like spawn_detached_inheriting, but with standard input from /dev/null, for a launcher that
  // ends soon with a status telling whether it found what to run (xdg-open ends non-zero when it
  // found no browser): watched for `watch`, it counts as started when it still runs then or
  // ended with status 0.
  virtual bool launch_detached(const std::vector<std::string>& argv, std::chrono::milliseconds /*watch*/) {
    return spawn_detached_inheriting(argv);
  }
};

Runner& system_runner();

}  // namespace platform::process
