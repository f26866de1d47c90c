#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace fakes {

// A process runner that starts nothing: it records every argument vector with how it was asked
// to run, and answers from a handler (default: started, exit status 0, no output).
class FakeRunner : public platform::process::Runner {
 public:
  enum class Kind { run, run_attached, spawn_detached, spawn_detached_inheriting };
  struct Call {
    Kind kind;
    std::vector<std::string> argv;
    std::chrono::milliseconds limit{0};
  };
  using Handler = std::function<platform::process::RunResult(const Call&)>;

  void set_handler(Handler handler);
  std::vector<Call> calls() const;
  // The calls whose program (argv[0]) is `program`.
  std::vector<Call> calls_of(const std::string& program) const;

  platform::process::RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override;
  platform::process::RunResult run_attached(const std::vector<std::string>& argv) override;
  bool spawn_detached(const std::vector<std::string>& argv) override;
  bool spawn_detached_inheriting(const std::vector<std::string>& argv) override;

 private:
  platform::process::RunResult answer(Call call);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  Handler handler_;
};

}  // namespace fakes
