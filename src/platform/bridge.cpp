#include "platform/bridge.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>

namespace platform::bridge {
namespace {

using json = nlohmann::ordered_json;

// JSON text that is also a valid script literal; invalid UTF-8 from file names is replaced
// rather than failing the call.
std::string script_literal(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string demangled(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

json error_record(const std::string& name, const std::string& message, const std::string& method) {
  json error;
  error["message"] = message;
  error["name"] = name;
  error["stack"] = name + ": " + message + "\n    at Api." + method + " (bridge call)";
  return error;
}

Outcome rejected(json error) { return Outcome{false, std::move(error)}; }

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
  for (std::size_t i = given; i < total; ++i) bound.push_back(*method.params[i].default_value);
  return bound;
}

json describe_current_exception(const std::string& method) noexcept {
  try {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string name = type ? demangled(type->name()) : "unknown";
    try {
      throw;
    } catch (const std::exception& e) {
      return error_record(name, e.what(), method);
    } catch (...) {
      return error_record(name, "unknown fault", method);
    }
  } catch (...) {
    return json{{"message", "unknown fault"}, {"name", "unknown"}, {"stack", ""}};
  }
}

Outcome call(const Bridge& bridge, const std::string& method, const nlohmann::ordered_json& args) noexcept {
  try {
    const Method* found = nullptr;
    for (const auto& m : bridge.methods()) {
      if (m.name == method) {
        found = &m;
        break;
      }
    }
    if (!found) return rejected(error_record("TypeError", "no bridge method named " + method, method));
    const auto bound = bind_arguments(*found, args);
    if (!bound) {
      const std::size_t given = args.is_array() ? args.size() : 0;
      return rejected(error_record("TypeError",
                                   method + "() takes " + arity_text(*found) + " positional argument(s) but " +
                                       std::to_string(given) + " were given",
                                   method));
    }
    return Outcome{true, found->invoke(*bound)};
  } catch (...) {
    return rejected(describe_current_exception(method));
  }
}

void call_on_own_thread(const Bridge& bridge, std::string method, nlohmann::ordered_json args,
                        std::function<void(const Outcome&)> done) {
  std::thread([&bridge, method = std::move(method), args = std::move(args), done = std::move(done)] {
    const Outcome outcome = call(bridge, method, args);
    try {
      if (done) done(outcome);
    } catch (...) {
      // The reply could not be delivered (the window is gone); the page has nothing to wait for.
    }
  }).detach();
}

std::optional<PageCall> parse_page_call(const std::string& text) noexcept {
  try {
    const auto message = json::parse(text);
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

std::string settle_script(const std::string& id, const Outcome& outcome) {
  return "window.zentu && window.zentu._settle(" + script_literal(json(id)) + ", " + (outcome.ok ? "true" : "false") +
         ", " + script_literal(outcome.value) + ");";
}

}  // namespace platform::bridge
