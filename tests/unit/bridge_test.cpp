#include "platform/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using json = nlohmann::ordered_json;
using platform::bridge::Bridge;
using platform::bridge::Method;
using platform::bridge::MethodTable;
using platform::bridge::Outcome;
using platform::bridge::Param;

struct TableBridge : Bridge {
  MethodTable table;
  const MethodTable& methods() const override { return table; }
};

struct CountingBridge : TableBridge {
  std::atomic<int> runs{0};
  CountingBridge() {
    table = {
        {"none", {}, [this](const std::vector<json>&) { ++runs; return json(nullptr); }},
        {"one", {{"a", std::nullopt}}, [this](const std::vector<json>& a) { ++runs; return json::array({a[0]}); }},
        {"two_opt",
         {{"a", std::nullopt}, {"b", json(60)}},
         [this](const std::vector<json>& a) { ++runs; return json::array({a[0], a[1]}); }},
        {"fault", {}, [this](const std::vector<json>&) -> json { ++runs; throw std::out_of_range("no such clip"); }},
        {"odd_fault", {}, [this](const std::vector<json>&) -> json { ++runs; throw 42; }},
        {"_private", {}, [](const std::vector<json>&) { return json(nullptr); }},
    };
  }
};

TEST(BridgeCall, ArgumentsAreCheckedAgainstTheTableBeforeAnythingRuns) {
  struct Case {
    const char* method;
    json args;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"none", json::array(), true, nullptr},
      {"none", json::array({1}), false, nullptr},
      {"one", json::array(), false, nullptr},
      {"one", json::array({"x"}), true, json::array({"x"})},
      {"one", json::array({"x", "y"}), false, nullptr},
      {"two_opt", json::array({"x"}), true, json::array({"x", 60})},
      {"two_opt", json::array({"x", nullptr}), true, json::array({"x", nullptr})},
      {"two_opt", json::array({"x", 1, 2}), false, nullptr},
      {"one", json::object(), false, nullptr},
      {"missing", json::array(), false, nullptr},
  };
  for (const auto& c : cases) {
    CountingBridge bridge;
    const Outcome out = platform::bridge::call(bridge, c.method, c.args);
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    EXPECT_EQ(out.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(out.value, c.value);
      EXPECT_EQ(bridge.runs, 1);
    } else {
      EXPECT_EQ(bridge.runs, 0);
      EXPECT_EQ(out.value["name"], "TypeError");
    }
  }
}

TEST(BridgeCall, FaultsBecomeErrorsWithMessageNameAndStack) {
  CountingBridge bridge;
  const Outcome out = platform::bridge::call(bridge, "fault", json::array());
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.value["message"], "no such clip");
  EXPECT_EQ(out.value["name"], "std::out_of_range");
  const std::string stack = out.value["stack"];
  EXPECT_EQ(stack.rfind("std::out_of_range: no such clip\n", 0), 0u) << stack;
  EXPECT_NE(stack.find("fault"), std::string::npos);
  EXPECT_EQ(out.value.size(), 3u);

  const Outcome odd = platform::bridge::call(bridge, "odd_fault", json::array());
  ASSERT_FALSE(odd.ok);
  EXPECT_EQ(odd.value["name"], "int");
  EXPECT_TRUE(odd.value["message"].is_string());
}

TEST(BridgeCall, EachCallRunsOnANewThreadOfItsOwn) {
  // Two calls that each wait for the other can only both finish when they run at once.
  std::promise<void> first_in, second_in;
  auto first_seen = first_in.get_future().share();
  auto second_seen = second_in.get_future().share();
  TableBridge bridge;
  bridge.table = {
      {"first", {}, [&](const std::vector<json>&) {
         first_in.set_value();
         return json(second_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
       }},
      {"second", {}, [&](const std::vector<json>&) {
         second_in.set_value();
         return json(first_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
       }},
  };
  const auto caller = std::this_thread::get_id();
  std::promise<std::pair<Outcome, std::thread::id>> a, b;
  platform::bridge::call_on_own_thread(bridge, "first", json::array(), [&](const Outcome& o) {
    a.set_value({o, std::this_thread::get_id()});
  });
  platform::bridge::call_on_own_thread(bridge, "second", json::array(), [&](const Outcome& o) {
    b.set_value({o, std::this_thread::get_id()});
  });
  const auto ra = a.get_future().get();
  const auto rb = b.get_future().get();
  EXPECT_TRUE(ra.first.ok && ra.first.value == true);
  EXPECT_TRUE(rb.first.ok && rb.first.value == true);
  EXPECT_NE(ra.second, caller);
  EXPECT_NE(ra.second, rb.second);
}

TEST(BridgePage, MessagesFromThePageAreParsedStrictly) {
  const auto ok = platform::bridge::parse_page_call(R"({"id":"t:1","method":"one","args":[1,"x"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "t:1");
  EXPECT_EQ(ok->method, "one");
  EXPECT_EQ(ok->args, json::array({1, "x"}));
  for (const char* bad : {"", "nonsense", "[]", R"({"id":1,"method":"one"})", R"({"id":"a"})"}) {
    EXPECT_FALSE(platform::bridge::parse_page_call(bad)) << bad;
  }
}

TEST(BridgePage, ScriptsNameThePublicMethodsAndSettleById) {
  CountingBridge bridge;
  const std::string script = platform::bridge::page_script(bridge, "window.post");
  for (const char* name : {"\"none\"", "\"one\"", "\"two_opt\"", "zentuready", "window.post"}) {
    EXPECT_NE(script.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(script.find("_private"), std::string::npos);

  const std::string resolved = platform::bridge::settle_script("t:1", Outcome{true, json{{"path", "/media/\xff"}}});
  EXPECT_NE(resolved.find("_settle(\"t:1\", true, {\"path\":\"/media/\xef\xbf\xbd\"})"), std::string::npos) << resolved;
  const std::string rejected =
      platform::bridge::settle_script("t:2", Outcome{false, json{{"message", "m"}, {"name", "n"}, {"stack", "s"}}});
  EXPECT_NE(rejected.find("_settle(\"t:2\", false, {\"message\":\"m\",\"name\":\"n\",\"stack\":\"s\"})"),
            std::string::npos);
}

}  // namespace
