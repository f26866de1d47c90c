#include "platform/bridge.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// tlhelp32.h needs windows.h first
#include <tlhelp32.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using json = nlohmann::ordered_json;
using platform::bridge::Bridge;
using platform::bridge::CallThreads;
using platform::bridge::Method;
using platform::bridge::MethodTable;
using platform::bridge::Outcome;
using platform::bridge::Param;

// methods() hands out a reference to the member, so a test may fill the table after construction,
// but the bridge has to outlive any call still using it.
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
        {"flag", {}, [this](const std::vector<json>&) { ++runs; return json(true); }, true},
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
  // An explicit null counts as a given argument and is not replaced by the default 60. An unknown
  // method and an object in place of the argument array are refused with the same TypeError as a
  // wrong number of arguments.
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
    // A fresh bridge for every case keeps `runs` at exactly 0 or 1.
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
  // rfind with start 0 can match only at position 0, so this tests the beginning of the stack text
  // without searching the rest.
  EXPECT_EQ(stack.rfind("std::out_of_range: no such clip\n", 0), 0u) << stack;
  EXPECT_NE(stack.find("fault"), std::string::npos);
  EXPECT_EQ(out.value.size(), 3u);

  // A thrown int has no what(), so the name is still the thrown type, while the message only has
  // to be some string.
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
         // Each method announces itself before it waits. If the calls ran one after the other, the
         // first would give up after 30 s and return false, so the test would fail instead of
         // hanging.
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
  // The callback notes the thread it runs on, so the ids compared below belong to the threads that
  // deliver the outcomes.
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
  // Ids may be reused once a thread has ended. These two can be compared because each call waited
  // for the other, so both threads were alive at the same time.
  EXPECT_NE(ra.second, rb.second);
}

// Threads of this process as the system counts them.
std::size_t os_threads() {
  std::size_t count = 0;
#ifdef _WIN32
  // The snapshot lists every process's threads; those of others are skipped.
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no thread snapshot");
  const DWORD self = ::GetCurrentProcessId();
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize holds the size of the structure beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  ::CloseHandle(snapshot);
#else
  // Linux keeps one directory per thread of the process here, so counting the entries counts the
  // threads.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
#endif
  return count;
}

// Waits (at most 10 s) for the process to be back at `count` threads: a joined thread may still
// be listed for a moment.
bool back_to(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Only a surplus is waited for: a count that has dropped below `count` is accepted at once.
  while (os_threads() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Methods that hold their thread until the gate opens: an upload (slow, not marked as a wait),
// a sign-in wait (marked) and a cancel that opens the gate, as cancel_upload ends the uploads.
struct GatedBridge : TableBridge {
  std::promise<void> gate;
  // Initialised from `gate`, which therefore has to stay declared above it.
  std::shared_future<void> opened = gate.get_future().share();
  std::once_flag once;
  void open() {
    // The test, the cancel method and the destructor may all open the gate, and a second set_value
    // on the same promise would throw std::future_error.
    std::call_once(once, [this] { gate.set_value(); });
  }
  GatedBridge() {
    // Returns true when the gate opened and false after 30 s, so a test that checks for true can
    // tell a released call from one that timed out.
    const auto held = [this](const std::vector<json>&) {
      return json(opened.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    };
    // The trailing `true` marks a method as a wait, which puts it under the second ceiling of
    // CallThreads instead of the first.
    table = {
        {"upload_file_bytes", {}, held},
        {"wait_for_tesla_callback", {}, held, true},
        {"cancel_upload", {}, [this](const std::vector<json>&) { open(); return json(nullptr); }},
    };
  }
  ~GatedBridge() { open(); }  // a failed expectation must not leave calls holding threads
};

// Holds the outcome of one call. The future is made from the promise, so the order of the two
// members matters. The outcome can be read just once, because get() empties the future.
struct Settled {
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();
  // A wait of zero seconds only polls, so this tells whether the call has been answered without
  // holding up the test.
  bool now() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool within_30s() { return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
};

// The callback keeps a reference to `settled`, which must therefore stay at its address until the
// outcome arrives. The tests create their vectors at full size and never grow them for that
// reason.
void run(CallThreads& threads, const Bridge& bridge, const char* method, Settled& settled) {
  threads.run(bridge, method, json::array(), [&settled](const Outcome& o) { settled.promise.set_value(o); });
}

TEST(BridgeCallThreads, EveryCallGetsAThreadHoweverManyAreHeldAndTheThreadsEndAfterwards) {
  // More calls than any fixed ceiling the machine would pick: none may be turned away.
  GatedBridge bridge;
  const std::size_t before = os_threads();
  {
    CallThreads threads;
    std::vector<Settled> held(300);
    for (std::size_t i = 0; i < held.size(); ++i) {
      run(threads, bridge, i % 10 == 0 ? "wait_for_tesla_callback" : "upload_file_bytes", held[i]);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_FALSE(held[i].now()) << "call " << i << " settled while its gate was shut: "
                                  << held[i].future.get().value.dump();
    }
    EXPECT_GE(os_threads(), before + held.size());
    bridge.open();
    for (auto& s : held) {
      ASSERT_TRUE(s.within_30s());
      EXPECT_TRUE(s.future.get().value == true);
    }
  }
  // Every thread was the pool's own: none is left once it is gone.
  EXPECT_TRUE(back_to(before)) << os_threads() << " threads, " << before << " before";
}

TEST(BridgeCallThreads, AQuickCallRunsAtOnceWhileSlowCallsAndWaitsHoldTheirThreads) {
  GatedBridge bridge;
  CallThreads threads;
  std::vector<Settled> held(5);
  for (std::size_t i = 0; i < held.size(); ++i) {
    run(threads, bridge, i < 3 ? "upload_file_bytes" : "wait_for_tesla_callback", held[i]);
  }
  // The cancel is what ends the uploads: had it waited for one of their threads, nothing would
  // ever settle.
  Settled cancel;
  run(threads, bridge, "cancel_upload", cancel);
  ASSERT_TRUE(cancel.within_30s());
  EXPECT_TRUE(cancel.future.get().ok);
  for (auto& s : held) {
    ASSERT_TRUE(s.within_30s());
    const Outcome out = s.future.get();
    EXPECT_TRUE(out.ok && out.value == true) << out.value.dump();
  }
}

TEST(BridgePage, MessagesFromThePageAreParsedStrictly) {
  const auto ok = platform::bridge::parse_page_call(R"({"id":"t:1","method":"one","args":[1,"x"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "t:1");
  EXPECT_EQ(ok->method, "one");
  EXPECT_EQ(ok->args, json::array({1, "x"}));
  // Input that is not JSON, not an object, has an id that is no string or names no method gives an
  // empty optional rather than an exception.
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
  // A method whose name begins with an underscore is in the table but must not be offered to the
  // page.
  EXPECT_EQ(script.find("_private"), std::string::npos);

  const std::string resolved = platform::bridge::settle_script("t:1", Outcome{true, json{{"path", "/media/\xff"}}});
  EXPECT_NE(resolved.find("_settle(\"t:1\", true, {\"path\":\"/media/\\udcff\"})"), std::string::npos) << resolved;
  const std::string rejected =
      platform::bridge::settle_script("t:2", Outcome{false, json{{"message", "m"}, {"name", "n"}, {"stack", "s"}}});
  EXPECT_NE(rejected.find("_settle(\"t:2\", false, {\"message\":\"m\",\"name\":\"n\",\"stack\":\"s\"})"),
            std::string::npos);
}

// The value part of a settle script: what the page's script receives.
std::string settled_text(const json& value) {
  const std::string script = platform::bridge::settle_script("t:1", Outcome{true, value});
  const std::string head = "_settle(\"t:1\", true, ";
  // The text between the head and the last ");" is the value. Searching from the end keeps a ");"
  // inside the value from cutting it short.
  const auto from = script.find(head) + head.size();
  return script.substr(from, script.rfind(");") - from);
}

TEST(BridgePage, NamesThatAreNotUtf8KeepTheirBytesThereAndBack) {
  // What the page gets back is what JSON.stringify writes again: the escapes as they came.
  struct Case {
    json value;
    const char* text;  // as the page receives it
  };
  const Case cases[] = {
      {json{{"name", "caf\xe9.mp4"}}, R"({"name":"caf\udce9.mp4"})"},
      {json{{"caf\xe9", "x"}}, R"({"caf\udce9":"x"})"},
      {json::array({"\xff\xfe", "ok"}), R"(["\udcff\udcfe","ok"])"},
      // A cut sequence and a surrogate encoded in UTF-8 are bytes too, one escape each.
      {json("a\xc3"), R"("a\udcc3")"},
      {json("\xed\xa0\x80z"), R"("\udced\udca0\udc80z")"},
      // Valid text beside them keeps the parser's own form.
      {json{{"p", "/media/\xe9 \xc3\xa9\xf0\x9f\x98\x80\"\\\n\x01"}, {"n", 1.5}, {"b", nullptr}},
       "{\"p\":\"/media/\\udce9 \xc3\xa9\xf0\x9f\x98\x80\\\"\\\\\\n\\u0001\",\"n\":1.5,\"b\":null}"},
  };
  for (const auto& c : cases) {
    const std::string text = settled_text(c.value);
    EXPECT_EQ(text, c.text);
    const auto back = platform::bridge::parse_page_json(text);
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(*back == c.value) << text;
  }
  // Valid UTF-8 is written exactly as before.
  for (const json& value : {json{{"name", "ümlaut \xe2\x80\xa8.mp4"}, {"size", 10}}, json::array({"", "\x7f", 3})}) {
    EXPECT_EQ(settled_text(value), value.dump());
  }
}

TEST(BridgePage, OnlyLoneEscapesOfHighBytesBecomeBytes) {
  struct Case {
    const char* text;
    std::optional<json> value;
  };
  const Case cases[] = {
      {R"(["\udce9"])", json::array({"\xe9"})},
      {R"(["\uDCE9"])", json::array({"\xe9"})},
      {R"(["\ud83d\ude00"])", json::array({"\xf0\x9f\x98\x80"})},  // a pair is one character
      {R"(["\\udce9"])", json::array({"\\udce9"})},                  // an escaped backslash, no escape
      {R"(["\udc41"])", std::nullopt},                                 // no byte hides below 0x80
      {R"(["\ud800"])", std::nullopt},
      {R"(["\udce9", )", std::nullopt},
      // The page's own private-use characters are not taken for carried bytes.
      {"[\"\xee\x83\xa9\\ue0e9\\udce9\"]", json::array({"\xee\x83\xa9\xee\x83\xa9\xe9"})},
      {R"({"\udce9": ["\udcff"]})", json{{"\xe9", json::array({"\xff"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = platform::bridge::parse_page_json(c.text);
    ASSERT_EQ(parsed.has_value(), c.value.has_value());
    if (parsed) {
      EXPECT_TRUE(*parsed == *c.value);
    }
  }
  const auto call = platform::bridge::parse_page_call(R"({"id":"t:9","method":"delete_footage","args":[["/media/d/caf\udce9.mp4"]]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, json::array({json::array({"/media/d/caf\xe9.mp4"})}));
}

TEST(BridgePage, ATextWithALoneSurrogateSettlesRejectedNamingItsArgument) {
  // JSON.stringify writes half of a cut emoji as such an escape; the call must still settle.
  struct Case {
    const char* method;
    const char* args;           // as the page's JSON text holds them
    std::optional<json> value;  // the result; nothing for a refusal
    const char* escape;         // the one the refusal names, with the argument
  };
  const Case cases[] = {
      {"one", R"(["\ud800"])", std::nullopt, R"(a \ud800)"},
      {"one", R"(["\udc41"])", std::nullopt, R"(a \udc41)"},
      {"one", R"(["\udfff"])", std::nullopt, R"(a \udfff)"},
      {"one", R"(["a\ud83dz"])", std::nullopt, R"(a \ud83d)"},
      {"one", R"(["\uD800"])", std::nullopt, R"(a \uD800)"},
      {"one", R"(["a\ud83d"])", std::nullopt, R"(a \ud83d)"},
      {"one", R"(["\ude00\ud83d"])", std::nullopt, R"(a \ude00)"},
      // Inside a record, in a key too, and beside a carried byte.
      {"one", R"([{"path": "/media/d/\ud800.mp4"}])", std::nullopt, R"(a \ud800)"},
      {"one", R"([{"\udc41": 1}])", std::nullopt, R"(a \udc41)"},
      {"one", R"(["caf\udce9\udfff"])", std::nullopt, R"(a \udfff)"},
      // Each argument is named by its own first one.
      {"two_opt", R"(["ok", ["x", "\udfff"]])", std::nullopt, R"(b \udfff)"},
      {"two_opt", R"(["\ud800", "\udc41"])", std::nullopt, R"(a \ud800)"},
      // Whole characters and carried bytes pass as ever.
      {"one", R"(["\ud83d\ude00"])", json::array({"\xf0\x9f\x98\x80"}), ""},
      {"one", R"(["\ud83d\udc80"])", json::array({"\xf0\x9f\x92\x80"}), ""},
      {"one", R"(["caf\udce9"])", json::array({"caf\xe9"}), ""},
      {"one", R"(["\\ud800"])", json::array({"\\ud800"}), ""},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":"t:7","method":")") + c.method + R"(","args":)" + c.args + "}";
    SCOPED_TRACE(text);
    const auto call = platform::bridge::parse_page_call(text);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, "t:7");
    CountingBridge bridge;
    const Outcome out = platform::bridge::call(bridge, call->method, call->args);
    EXPECT_EQ(out.ok, c.value.has_value()) << out.value.dump();
    if (c.value) {
      EXPECT_EQ(out.value, *c.value);
      continue;
    }
    const std::string escape = c.escape;
    EXPECT_EQ(bridge.runs, 0);
    EXPECT_EQ(out.value["name"], "std::invalid_argument");
    EXPECT_EQ(out.value["message"], escape.substr(0, 1) + " must hold whole characters only, not the lone surrogate " +
                                        escape.substr(2));
    EXPECT_NE(platform::bridge::settle_script(call->id, out).find(R"(_settle("t:7", false, {"message":")"),
              std::string::npos);
  }
  // Too many arguments, or no such method, is said as ever; without a readable id nothing can
  // be settled.
  CountingBridge bridge;
  const auto extra = platform::bridge::parse_page_call(R"({"id":"t:8","method":"none","args":["\ud800"]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(platform::bridge::call(bridge, extra->method, extra->args).value["name"], "TypeError");
  const auto unknown = platform::bridge::parse_page_call(R"({"id":"t:9","method":"one\ud800","args":[]})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->method, "one\xef\xbf\xbd");
  EXPECT_FALSE(platform::bridge::parse_page_call(R"({"id":"t:\ud800","method":"one","args":["x"]})"));
  EXPECT_FALSE(platform::bridge::parse_page_call(R"({"id":"t:1","method":"one","args":["\ud800"])"));
  EXPECT_EQ(bridge.runs, 0);
}

#ifndef _WIN32  // rlimits are POSIX: starving a Windows process of thread stacks takes a job object
// Leaves room for small allocations but not for another thread's stack.
void leave_no_room_for_a_thread() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  struct rlimit limit {};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = in_use + 512 * 1024;
  ::setrlimit(RLIMIT_AS, &limit);
}

TEST(BridgeThreadDeathTest, ACallWithoutAThreadIsRejectedNotFatalNorSilent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, without cached thread stacks
  const auto body = [] {
    CountingBridge bridge;
    leave_no_room_for_a_thread();
    std::optional<Outcome> outcome;
    platform::bridge::call_on_own_thread(bridge, "none", json::array(), [&](const Outcome& o) { outcome = o; });
    std::string why;
    const bool started = platform::bridge::start_detached([] {}, &why);
    const bool rejected = outcome && !outcome->ok && outcome->value["name"] == "std::system_error" &&
                          outcome->value["message"].get<std::string>().find("no thread could be started") == 0;
    const int runs_before = bridge.runs.load();
    // A call that only sets a flag (as cancel_upload does) is made here instead of refused.
    std::optional<std::pair<Outcome, std::thread::id>> flag;
    platform::bridge::call_on_own_thread(bridge, "flag", json::array(), [&](const Outcome& o) {
      flag.emplace(o, std::this_thread::get_id());
    });
    const bool flagged = flag && flag->first.ok && flag->first.value == true && flag->second == std::this_thread::get_id();
    std::fprintf(stderr, "rejected=%d runs=%d started=%d flagged=%d why=%s\n", rejected, runs_before, started, flagged,
                 why.c_str());
    std::_Exit(rejected && runs_before == 0 && !started && flagged && !why.empty() ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "rejected=1 runs=0 started=0 flagged=1 why=.+");
}
#endif

}  // namespace
