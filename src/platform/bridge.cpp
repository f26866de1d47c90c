#include "platform/bridge.h"

namespace platform::bridge {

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

}  // namespace platform::bridge
