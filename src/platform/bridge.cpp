#include "platform/bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "util/exception_text.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace platform::bridge {
namespace {

using json = nlohmann::ordered_json;

// JSON text that is also a valid script literal. A file name is bytes, and one written by
// another system may not be valid UTF-8 (caf\xe9.mp4): each stray byte reaches the page as the
// lone surrogate \udcXX, which a JavaScript string holds and JSON.stringify writes back as the
// same escape, and parse_page_json turns it back into the byte, so the page's path names the
// same file. Valid text is written as ever.
std::string script_literal(const json& value) { return util::json_dump_carrying_bytes(value); }

// The page script copies all three fields onto its Error, so each record carries them; the stack
// is composed here, as in "TypeError: no bridge method named x" followed by "at Api.x (bridge
// call)".
json error_record(const std::string& name, const std::string& message, const std::string& method) {
  json error;
  error["message"] = message;
  error["name"] = name;
  error["stack"] = name + ": " + message + "\n    at Api." + method + " (bridge call)";
  return error;
}

Outcome rejected(json error) { return Outcome{false, std::move(error)}; }

// A call that got no thread: rejected with the reason.
Outcome no_thread(const std::string& why, const std::string& method) {
  return rejected(error_record("std::system_error", "no thread could be started for the call: " + why, method));
}

void deliver(const std::function<void(const Outcome&)>& done, const Outcome& outcome) noexcept {
  try {
    if (done) done(outcome);
  } catch (...) {
    // The reply could not be delivered (the window is gone); the page has nothing to wait for.
  }
}

// The pointer leads into the bridge's own table, so it holds only while that table stays
// unchanged. With duplicate names the first entry wins.
const Method* find_method(const Bridge& bridge, const std::string& name) {
  for (const auto& m : bridge.methods()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// How many times `mark` occurs in `value`, keys included.
std::size_t marks_in(const std::string& text, const std::string& mark) {
  std::size_t count = 0;
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) ++count;
  return count;
}
std::size_t marks_in(const json& value, const std::string& mark) {
  if (value.is_string()) return marks_in(value.get_ref<const std::string&>(), mark);
  std::size_t count = 0;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) count += marks_in(key, mark) + marks_in(item, mark);
  } else if (value.is_array()) {
    for (const auto& item : value) count += marks_in(item, mark);
  }
  return count;
}

// A page call whose text holds lone surrogates that carry no byte (\ud800, \udc41, the half of an
// emoji the page cut): no string of ours can hold those, so every argument holding one is
// replaced by the escape it first holds, as binary, a kind that no page JSON can give; call()
// refuses that argument by name, so the call still settles. Nothing when the call cannot be
// read even so.
std::optional<PageCall> call_with_lone_surrogates(const std::string& text) {
  const auto parse = util::json_parse_standing_in_for_lone_surrogates(text);
  if (!parse || !parse->value.is_object()) return std::nullopt;
  std::string mark;
  util::utf8::append(mark, parse->stand_in);
  const auto escape_at = [&](std::size_t index) {
    const std::string& escape = parse->escapes[std::min(index, parse->escapes.size() - 1)];
    return json::binary(json::binary_t::container_type(escape.begin(), escape.end()));
  };
  std::optional<std::string> id, method;
  json args = json::array();
  std::size_t seen = 0;  // marks so far, in the order of the text
  for (const auto& [key, value] : parse->value.items()) {
    seen += marks_in(key, mark);
    const std::size_t inside = marks_in(value, mark);
    if (key == "id" && value.is_string() && inside == 0) id = value.get<std::string>();
    if (key == "method" && value.is_string()) {
      method = value.get<std::string>();
      for (auto at = method->find(mark); at != std::string::npos; at = method->find(mark, at)) {
        method->replace(at, mark.size(), "\xef\xbf\xbd");  // U+FFFD: the name is only reported
      }
    }
    if (key == "args" && value.is_array()) {
      for (const auto& arg : value) {
        const std::size_t in_arg = marks_in(arg, mark);
        args.push_back(in_arg ? escape_at(seen) : arg);
        seen += in_arg;
      }
    } else if (key == "args") {
      args = value;  // not a list: call() says how many arguments the method takes
      seen += inside;
    } else {
      seen += inside;
    }
  }
  // Without its own id the call cannot be settled; a method name with such a text names none.
  if (!id || !method) return std::nullopt;
  return PageCall{*id, *method, std::move(args)};
}

// Three parameters of which one has a default give "from 2 to 3"; without defaults the text is
// just "3".
std::string arity_text(const Method& method) {
  std::size_t required = 0;
  for (const auto& p : method.params) required += p.default_value ? 0 : 1;
  const std::size_t total = method.params.size();
  if (required == total) return std::to_string(total);
  return "from " + std::to_string(required) + " to " + std::to_string(total);
}

}  // namespace

std::optional<std::vector<nlohmann::ordered_json>> bind_arguments(const Method& method,
                                                                  const nlohmann::ordered_json& args) {
  if (!args.is_array()) return std::nullopt;
  const std::size_t given = args.size();
  const std::size_t total = method.params.size();
  std::size_t required = 0;
  for (const auto& param : method.params) {
    if (!param.default_value) ++required;
  }
  if (given < required || given > total) return std::nullopt;
  std::vector<nlohmann::ordered_json> bound(args.begin(), args.end());
  // The missing tail is filled by position, so parameters with defaults must stand after the
  // required ones: one argument for three parameters takes the defaults of the second and third.
  for (std::size_t i = given; i < total; ++i) bound.push_back(*method.params[i].default_value);
  return bound;
}

json describe_current_exception(const std::string& method) noexcept {
  try {
    const auto current = util::current_exception();
    return error_record(current.type, current.message.value_or("unknown fault"), method);
  } catch (...) {
    // Reached when building the record itself throws; the three keys stay the same for the page.
    return json{{"message", "unknown fault"}, {"name", "unknown"}, {"stack", ""}};
  }
}

Outcome call(const Bridge& bridge, const std::string& method, const nlohmann::ordered_json& args) noexcept {
  try {
    const Method* found = find_method(bridge, method);
    if (!found) return rejected(error_record("TypeError", "no bridge method named " + method, method));
    const auto bound = bind_arguments(*found, args);
    if (!bound) {
      const std::size_t given = args.is_array() ? args.size() : 0;
      return rejected(error_record("TypeError",
                                   method + "() takes " + arity_text(*found) + " positional argument(s) but " +
                                       std::to_string(given) + " were given",
                                   method));
    }
    for (std::size_t i = 0; i < bound->size(); ++i) {
      const json& arg = (*bound)[i];
      if (!arg.is_binary()) continue;
      const auto& escape = arg.get_binary();
      throw std::invalid_argument(found->params[i].name + " must hold whole characters only, not the lone surrogate " +
                                  std::string(escape.begin(), escape.end()));
    }
    return Outcome{true, found->invoke(*bound)};
  } catch (...) {
    return rejected(describe_current_exception(method));
  }
}

bool start_detached(std::function<void()> body, std::string* why) noexcept {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {
    util::note_start_failure(why);
  }
  return false;
}

CallThreads::CallThreads() : calls_(util::BoundedExecutor::kNoCeiling, std::chrono::seconds(30)) {}

void CallThreads::run(const Bridge& bridge, std::string method, nlohmann::ordered_json args,
                      std::function<void(const Outcome&)> done) noexcept {
  try {
    auto shared_done = std::make_shared<std::function<void(const Outcome&)>>(std::move(done));
    // Shared with the task, so that an instant call that got no thread can still be made here.
    auto shared_args = std::make_shared<const json>(std::move(args));
    std::string why;
    const bool started = calls_.try_run(
        [&bridge, method, shared_args, shared_done] { deliver(*shared_done, call(bridge, method, *shared_args)); },
        &why);
    if (started) return;
    const Method* found = find_method(bridge, method);
    deliver(*shared_done, found && found->instant ? call(bridge, method, *shared_args) : no_thread(why, method));
  } catch (...) {
    // Out of memory before the call could even be described: nothing is left to tell the page.
  }
}

CallThreads& call_threads() {
  static auto* threads = new CallThreads();
  return *threads;
}

void call_on_own_thread(const Bridge& bridge, std::string method, nlohmann::ordered_json args,
                        std::function<void(const Outcome&)> done) noexcept {
  // The first use may throw while creating the pools. That is caught here, before `done` is moved
  // away, so the call can still be rejected on the calling thread.
  CallThreads* threads = nullptr;
  try {
    threads = &call_threads();
  } catch (const std::exception& e) {
    // No memory even for the threads' bookkeeping.
    try {
      deliver(done, no_thread(e.what(), method));
    } catch (...) {
    }
    return;
  }
  threads->run(bridge, std::move(method), std::move(args), std::move(done));
}

std::optional<nlohmann::ordered_json> parse_page_json(const std::string& text) noexcept {
  try {
    json value = util::json_parse_carrying_bytes(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<PageCall> parse_page_call(const std::string& text) noexcept {
  try {
    const auto parsed = parse_page_json(text);
    if (!parsed) return call_with_lone_surrogates(text);
    const json& message = *parsed;
    if (!message.is_object()) return std::nullopt;
    const auto id = message.find("id");
    const auto method = message.find("method");
    const auto args = message.find("args");
    if (id == message.end() || !id->is_string() || method == message.end() || !method->is_string()) {
      return std::nullopt;
    }
    PageCall call{id->get<std::string>(), method->get<std::string>(), json::array()};
    if (args != message.end()) call.args = *args;
    return call;
  } catch (...) {
    return std::nullopt;
  }
}

// The script does nothing if window.zentu.api already exists. Each call stores its resolve and
// reject in `pending` before posting, so even an immediate reply finds them; settling removes the
// entry first, so a second reply with that id is ignored. `post` is pasted in as source and called
// in place, which keeps a method such as postMessage bound to its object. The ready event waits
// for DOMContentLoaded or a timer, giving page scripts time to add a listener.
std::string page_script(const Bridge& bridge, const std::string& post) {
  json names = json::array();
  for (const auto& m : bridge.methods()) {
    if (!m.name.empty() && m.name[0] != '_') names.push_back(m.name);
  }
  // The token keeps the replies of calls made before a reload from settling the new page's calls.
  return R"JS((function () {
  if (window.zentu && window.zentu.api) return;
  var post = function (text) { )JS" +
         post + R"JS((text); };
  var token = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var next = 0;
  var pending = new Map();
  var api = {};
  )JS" + script_literal(names) +
         R"JS(.forEach(function (name) {
    api[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        // JSON would carry NaN and the infinities as null, which a method may take for "none"
        // (list_deletable_footage would list every clip): such an argument is refused instead.
        for (var i = 0; i < args.length; i++) {
          if (typeof args[i] === "number" && !isFinite(args[i])) {
            reject(new TypeError(name + "() argument " + (i + 1) + " is " + args[i] + ", not a finite number"));
            return;
          }
        }
        var id = token + ":" + (++next);
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({ id: id, method: name, args: args }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    };
  });
  var settle = function (id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) { p.resolve(value); return; }
    var error = new Error(value.message);
    error.name = value.name;
    error.stack = value.stack;
    p.reject(error);
  };
  Object.defineProperty(window, "zentu", { value: Object.freeze({ api: Object.freeze(api), _settle: settle }) });
  var ready = function () { window.dispatchEvent(new Event("zentuready")); };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else setTimeout(ready, 0);
})();
)JS";
}

// Both id and value are written as literals, so quotes in them cannot end the script's strings: id
// k:1 with result 5 gives window.zentu && window.zentu._settle("k:1", true, 5); and the guard
// makes it a no-op on a page without the object.
std::string settle_script(const std::string& id, const Outcome& outcome) {
  return "window.zentu && window.zentu._settle(" + script_literal(json(id)) + ", " + (outcome.ok ? "true" : "false") +
         ", " + script_literal(outcome.value) + ");";
}

}  // namespace platform::bridge
