#pragma once
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/bounded_executor.h"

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
  // The call only sets or clears a flag and returns at once, so it may run on the host's own
  // thread when the system starts no thread for it: a cancel is never refused.
  bool instant = false;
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
// fit reject with name "TypeError" before the method runs, and an argument that parse_page_call
// found holding a lone surrogate with "std::invalid_argument", naming the argument.
Outcome call(const Bridge& bridge, const std::string& method, const nlohmann::ordered_json& args) noexcept;

// The threads page calls run on. A call runs at once on a thread that no other call is using
// (an idle one or one started for it), so calls run concurrently and a quick call such as
// cancel_upload never waits behind slow ones (uploads of large files, the upload-set
// preparation, the network-speed sample, the sign-in and wallet waits). There is no ceiling of
// our own: however many calls are under way, the next one gets a thread, and a call is rejected
// only when the system refuses to start one, so that a page sending many records at once loses
// none and a cancel reaches every waiting upload. Idle threads are kept 30 s for the next
// calls, then end; the destructor waits for the calls under way.
class CallThreads {
 public:
  CallThreads();

  // Runs one page call (as call() does) on a thread of its own; `done` runs on that thread with
  // the outcome. When the system starts no thread, a method marked `instant` runs on the calling
  // thread instead; any other call is rejected (name "std::system_error", the message starting
  // "no thread could be started for the call: "), and `done` runs at once on the calling
  // thread. `bridge` must outlive the call. Never throws.
  void run(const Bridge& bridge, std::string method, nlohmann::ordered_json args,
           std::function<void(const Outcome&)> done) noexcept;

 private:
  util::BoundedExecutor calls_;
};

// The process's page-call threads; never destroyed (calls may still run while the process ends).
CallThreads& call_threads();

// call_threads().run(...): how a host runs each call from its page.
void call_on_own_thread(const Bridge& bridge, std::string method, nlohmann::ordered_json args,
                        std::function<void(const Outcome&)> done) noexcept;

// Runs `body` (which must not throw) on a new detached thread. False when the thread could not
// be started, with the reason in `why`; `body` then never runs. Never throws: a GLib callback
// that starts a thread must not let an exception through its C frames.
bool start_detached(std::function<void()> body, std::string* why = nullptr) noexcept;

// The error record of the exception being handled (call inside a catch block).
nlohmann::ordered_json describe_current_exception(const std::string& method) noexcept;

// A message the page-side script posts: {"id": text, "method": text, "args": array}.
struct PageCall {
  std::string id;
  std::string method;
  nlohmann::ordered_json args;
};
// Nothing when the text is no such message. A text argument (or a text inside one) holding a
// lone surrogate that carries no byte (\ud800, \udc41, half of an emoji) still gives the call,
// with that argument in a form that call() rejects naming the argument: every call settles.
std::optional<PageCall> parse_page_call(const std::string& text) noexcept;

// A JSON text from the page: as the JSON parser reads it, except that a lone surrogate escape
// \udc80 to \udcff stands for the byte 0x80 to 0xff (how a name that is not valid UTF-8 crosses
// the bridge; settle_script writes such bytes so). Nothing when the text is not JSON.
std::optional<nlohmann::ordered_json> parse_page_json(const std::string& text) noexcept;

// The script a host injects before any page script runs: it builds window.zentu.api with one
// Promise-returning function per method of `bridge` and fires "zentuready" on window.
// `post` is the page-side expression that sends one message text to the host, e.g.
// "window.webkit.messageHandlers.zentu.postMessage".
std::string page_script(const Bridge& bridge, const std::string& post);

// The script that settles the page's Promise of call `id` with `outcome`. Text that is not
// valid UTF-8 keeps its bytes: each stray byte reaches the page as the lone surrogate \udcXX.
std::string settle_script(const std::string& id, const Outcome& outcome);

}  // namespace platform::bridge
