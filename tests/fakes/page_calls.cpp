/*
 * Runs page methods for tests by two routes: page_call invokes on the caller's thread and lets
 * exceptions through, while call_as_host hands the call to the bridge and delivers its outcome
 * through a future.
 */
#include "fakes/page_calls.h"

#include <memory>
#include <stdexcept>

namespace fakes {

bool RecordingBrowser::open(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  urls_.push_back(url);
  // The URL is recorded even when `opens` is false, so refused attempts also show up in urls().
  return opens;
}

std::vector<std::string> RecordingBrowser::urls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urls_;
}

nlohmann::ordered_json page_call(const platform::bridge::Bridge& bridge, const std::string& name,
                                 const nlohmann::ordered_json& args) {
  for (const auto& method : bridge.methods()) {
    if (method.name != name) continue;
    const auto bound = platform::bridge::bind_arguments(method, args);
    if (!bound) throw std::invalid_argument("rejected: wrong number of arguments");
    return method.invoke(*bound);
  }
  throw std::invalid_argument("no such method " + name);
}

std::future<platform::bridge::Outcome> call_as_host(const platform::bridge::Bridge& bridge, const std::string& name,
                                                    const nlohmann::ordered_json& args) {
  // Shared with the callback, so the promise outlives this function's return; a second set_value
  // on it would throw std::future_error.
  auto settled = std::make_shared<std::promise<platform::bridge::Outcome>>();
  auto future = settled->get_future();
  platform::bridge::call_on_own_thread(bridge, name, args,
                                       [settled](const platform::bridge::Outcome& o) { settled->set_value(o); });
  return future;
}

}  // namespace fakes
