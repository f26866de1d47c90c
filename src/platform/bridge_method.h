#pragma once
// A bridge method made from a function over typed parameters: the page's JSON arguments are
// decoded at the boundary, the function runs, its result is encoded back.
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/bridge.h"

namespace platform::bridge {

using page_json = nlohmann::ordered_json;

// The one wording the page sees for an argument (or a member of one) of the wrong kind:
// "<name> must be <kind>", such as "path must be text", "minutes must be a list" or "timeout
// must be a number of seconds or null". The value itself is left out: it may be long, or hold
// what the page meant to keep private, and the refusal is logged.
inline std::invalid_argument wrong_argument(const std::string& name, const std::string& kind) {
  return std::invalid_argument(name + " must be " + kind);
}

// A JSON list the function takes as it came (the storage code checks its entries one by one).
struct List {
  page_json value;
};
// A JSON record or null, taken as it came.
struct RecordOrNull {
  page_json value;
};

// One argument as the function takes it. Text, numbers, lists and records are checked here;
// any other type is read with its own from_json, which refuses a value of the wrong kind with
// wrong_argument.
template <class T>
T decode_argument(const page_json& value, const std::string& name) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) throw wrong_argument(name, "text");
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) throw wrong_argument(name, "a number");
    return value.get<double>();
  } else if constexpr (std::is_same_v<T, List>) {
    if (!value.is_array()) throw wrong_argument(name, "a list");
    return List{value};
  } else if constexpr (std::is_same_v<T, RecordOrNull>) {
    if (!value.is_null() && !value.is_object()) throw wrong_argument(name, "a record or null");
    return RecordOrNull{value};
  } else {
    return value.get<T>();
  }
}

namespace detail {

// Holds one decoded argument until the call; a JSON parameter is the page's value itself.
template <class T>
struct Slot {
  std::optional<T> value;
  void fill(const page_json& arg, const Param& param) { value.emplace(decode_argument<T>(arg, param.name)); }
  T&& take(const page_json&) { return std::move(*value); }
};
template <>
struct Slot<page_json> {
  void fill(const page_json&, const Param&) {}
  const page_json& take(const page_json& arg) { return arg; }
};

template <class R>
page_json encode_result(R&& result) {
  return page_json(std::forward<R>(result));
}

template <class R, class... A>
Method make_method(std::string name, std::vector<Param> params, std::function<R(A...)> fn) {
  if (params.size() != sizeof...(A)) throw std::logic_error("bridge method " + name + ": parameter list does not fit");
  Method method;
  method.name = std::move(name);
  method.params = std::move(params);
  method.invoke = [fn = std::move(fn), params = method.params](const std::vector<page_json>& args) -> page_json {
    constexpr std::size_t n = sizeof...(A);
    std::tuple<Slot<std::decay_t<A>>...> slots;
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> page_json {
      // Last argument first: the order in which a call with several wrong arguments has always
      // named the one it refused.
      (..., std::get<n - 1 - I>(slots).fill(args.at(n - 1 - I), params[n - 1 - I]));
      if constexpr (std::is_void_v<R>) {
        fn(std::get<I>(slots).take(args[I])...);
        return nullptr;
      } else {
        return encode_result(fn(std::get<I>(slots).take(args[I])...));
      }
    }(std::index_sequence_for<A...>{});
  };
  return method;
}

}  // namespace detail

// The Method for `fn`, a function or lambda whose parameters line up with `params` one to one;
// `invoke` decodes each argument, calls `fn` and encodes what it returns (null for void).
// A parameter list of another length is a programming fault (std::logic_error here).
template <class F>
Method typed_method(std::string name, std::vector<Param> params, F fn) {
  return detail::make_method(std::move(name), std::move(params), std::function(std::move(fn)));
}

// The same for a function whose first parameter is the service it works with: `context` is
// passed to it on every call and must outlive the method.
template <class R, class C, class... A>
Method typed_method(std::string name, std::vector<Param> params, R (*fn)(C&, A...), C& context) {
  return detail::make_method(std::move(name), std::move(params),
                             std::function<R(A...)>([fn, &context](A... a) -> R { return fn(context, std::forward<A>(a)...); }));
}

}  // namespace platform::bridge
