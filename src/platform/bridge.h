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
