#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform::bridge {

// One positional parameter of a bridge method; a parameter with a default is optional.
struct Param {
  std::string name;
  std::optional<nlohmann::ordered_json> default_value;
};

// One method the page can call as window.zentu.api.<name>(...). `invoke` receives exactly
// params.size() arguments (defaults filled in by the host) and returns the JSON result; it runs
// on a thread of its own and may throw: the host turns any exception into a rejected Promise.
struct Method {
  std::string name;
  std::vector<Param> params;
  std::function<nlohmann::ordered_json(const std::vector<nlohmann::ordered_json>& args)> invoke;
};

using MethodTable = std::vector<Method>;

// The object whose methods a window exposes to its page.
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual const MethodTable& methods() const = 0;
};

// Checks `args` against `method.params` and fills defaults: nothing when there are too few
// required or too many arguments. Pure; shared by every host.
std::optional<std::vector<nlohmann::ordered_json>> bind_arguments(const Method& method,
                                                                  const nlohmann::ordered_json& args);

}  // namespace platform::bridge

namespace platform::bridge {

// The settled outcome of one page call: the method's JSON result, or on a fault the error
// record {"message", "name", "stack"} the page's Error is built from.
struct Outcome {
  bool ok = false;
  nlohmann::ordered_json value;
};

// Runs one page call: looks the method up, binds the arguments, invokes it. The one boundary
// that turns every exception into a rejected call; an unknown method or arguments that do not
// fit reject with name "TypeError" before the method runs.
Outcome call(const Bridge& bridge, const std::string& method, const nlohmann::ordered_json& args) noexcept;

// The same on a new detached thread started for this call alone; `done` runs on that thread
// with the outcome. `bridge` must outlive the call.
void call_on_own_thread(const Bridge& bridge, std::string method, nlohmann::ordered_json args,
                        std::function<void(const Outcome&)> done);

// The error record of the exception being handled (call inside a catch block).
nlohmann::ordered_json describe_current_exception(const std::string& method) noexcept;

// A message the page-side script posts: {"id": text, "method": text, "args": array}.
struct PageCall {
  std::string id;
  std::string method;
  nlohmann::ordered_json args;
};
std::optional<PageCall> parse_page_call(const std::string& text) noexcept;

// The script a host injects before any page script runs: it builds window.zentu.api with one
// Promise-returning function per method of `bridge` and fires "zentuready" on window.
// `post` is the page-side expression that sends one message text to the host, e.g.
// "window.webkit.messageHandlers.zentu.postMessage".
std::string page_script(const Bridge& bridge, const std::string& post);

// The script that settles the page's Promise of call `id` with `outcome`.
std::string settle_script(const std::string& id, const Outcome& outcome);

}  // namespace platform::bridge
