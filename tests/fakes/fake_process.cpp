/*
 * A process runner whose four entry points all pass through answer(), which records the call and
 * then lets the handler, if set, choose the result.
 */
#include "fakes/fake_process.h"

namespace fakes {

void FakeRunner::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeRunner::Call> FakeRunner::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FakeRunner::Call> FakeRunner::calls_of(const std::string& program) const {
  std::vector<Call> out;
  // calls() takes the lock and returns a copy, so locking here as well would deadlock.
  for (const auto& c : calls())
    if (!c.argv.empty() && c.argv[0] == program) out.push_back(c);
  return out;
}

platform::process::RunResult FakeRunner::answer(Call call) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    // Recorded first and called unlocked, so a handler may use calls() and finds the current call
    // already listed.
    handler = handler_;
  }
  if (handler) return handler(call);
  platform::process::RunResult ok;
  ok.started = true;
  ok.exit_code = 0;
  return ok;
}

platform::process::RunResult FakeRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return answer({Kind::run, argv, limit});
}
platform::process::RunResult FakeRunner::run_attached(const std::vector<std::string>& argv) {
  return answer({Kind::run_attached, argv, {}});
}
bool FakeRunner::spawn_detached(const std::vector<std::string>& argv) {
  // Only the started flag reaches the caller; an exit code or output set by the handler is
  // dropped.
  return answer({Kind::spawn_detached, argv, {}}).started;
}
bool FakeRunner::spawn_detached_inheriting(const std::vector<std::string>& argv) {
  return answer({Kind::spawn_detached_inheriting, argv, {}}).started;
}

}  // namespace fakes
