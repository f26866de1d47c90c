// Methods made from typed functions: arguments decoded at the boundary with the page's messages,
// results encoded back.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/bridge_method.h"

namespace {

using json = nlohmann::ordered_json;
using platform::bridge::Param;
using platform::bridge::typed_method;

// Owns its table, since methods() hands out a reference that must stay valid while the bridge is
// in use.
struct Table : platform::bridge::Bridge {
  platform::bridge::MethodTable table;
  const platform::bridge::MethodTable& methods() const override { return table; }
};

struct Counter {
  int calls = 0;
};
// Cuts `by` down to a whole number and returns the running total, so results depend on the order
// of calls: 3 gives 3, then 4.0 gives 7.
int bump(Counter& counter, double by) { return counter.calls += static_cast<int>(by); }

// Runs each typed method through platform::bridge::call, so decoding, defaults and encoding are
// checked together. The two totals at the end show which functions really ran.
TEST(TypedMethod, DecodesLastArgumentFirstAndEncodesTheResult) {
  Counter counter;
  int voids = 0;
  Table bridge;
  bridge.table = {
      typed_method("join", {{"a", std::nullopt}, {"b", json(2.5)}},
                   [](const std::string& a, double b) { return a + ":" + std::to_string(b); }),
      typed_method("raw", {{"value", std::nullopt}}, [](const json& value) { return value; }),
      typed_method("nothing", {}, [&] { ++voids; }),
      typed_method("bump", {{"by", std::nullopt}}, &bump, counter),
      typed_method("sizes", {{"m", std::nullopt}, {"t", json(nullptr)}},
                   [](const platform::bridge::List& m, const platform::bridge::RecordOrNull& t) {
                     // -1 keeps null apart from an empty record, which gives 0. Leaving out `t`
                     // takes its null default, so a list of two gives [2, -1].
                     return json::array({m.value.size(), t.value.is_null() ? -1 : static_cast<int>(t.value.size())});
                   }),
  };
  struct Case {
    const char* method;
    json args;
    bool ok;
    json value;  // the result, or the refusal's message
  };
  // The text 2.500000 comes from std::to_string, which writes six decimals; the integer 1 is
  // accepted for a double and becomes 1.000000.
  const Case cases[] = {
      {"join", json::array({"x"}), true, "x:2.500000"},
      {"join", json::array({"x", 1}), true, "x:1.000000"},
      {"join", json::array({7}), false, "a must be text"},
      {"join", json::array({"x", "y"}), false, "b must be a number"},
      // Both wrong: the last one is named.
      {"join", json::array({7, "y"}), false, "b must be a number"},
      {"raw", json::array({json{{"k", 1}}}), true, json{{"k", 1}}},
      {"nothing", json::array(), true, nullptr},
      {"bump", json::array({3}), true, 3},
      {"bump", json::array({4.0}), true, 7},
      {"sizes", json::array({json::array({1, 2})}), true, json::array({2, -1})},
      {"sizes", json::array({json::array(), json{{"k", 1}}}), true, json::array({0, 1})},
      {"sizes", json::array({json::array(), json::object()}), true, json::array({0, 0})},
      {"sizes", json::array({json::array(), json::array()}), false, "t must be a record or null"},
      {"sizes", json::array({json::object(), nullptr}), false, "m must be a list"},
      {"sizes", json::array({"x", 3}), false, "t must be a record or null"},
  };
  // The cases share one bridge and one counter, so the two bump cases must stay in this order.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    const auto out = platform::bridge::call(bridge, c.method, c.args);
    EXPECT_EQ(out.ok, c.ok) << out.value.dump();
    if (c.ok) {
      EXPECT_EQ(out.value, c.value);
    } else {
      EXPECT_EQ(out.value["name"], "std::invalid_argument");
      EXPECT_EQ(out.value["message"], c.value);
    }
  }
  EXPECT_EQ(voids, 1);
  // The total arrives in the test's own object, so `counter` was bound by reference and not
  // copied.
  EXPECT_EQ(counter.calls, 7);
}

// Too few names for two parameters, then a name for a function that takes none: both throw when
// the method is made, before any call could meet the mismatch.
TEST(TypedMethod, AParameterListThatDoesNotFitTheFunctionIsRefusedAtRegistration) {
  EXPECT_THROW(typed_method("two", {{"a", std::nullopt}}, [](double, double) { return 0; }), std::logic_error);
  EXPECT_THROW(typed_method("none", {{"a", std::nullopt}}, [] {}), std::logic_error);
}

}  // namespace
