// The script the Windows web-view host injects into every document, run in a JavaScript engine
// (node) inside a small stand-in page: the web-view library's bound host function is a function
// that records what it is sent and answers as the host would. The Windows tests under Wine
// cannot run it (their view is a fake without a JavaScript engine).
#include "platform/webview_host_script.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/child_process.h"
#include "platform/bridge.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::json;

class TwoMethods : public platform::bridge::Bridge {
 public:
  TwoMethods() {
    table_.push_back({"echo", {{"a", std::nullopt}, {"b", std::nullopt}}, nullptr});
    table_.push_back({"fail", {}, nullptr});
  }
  const platform::bridge::MethodTable& methods() const override { return table_; }

 private:
  platform::bridge::MethodTable table_;
};

// Runs the script in a page at `href` (in a frame of another page when `framed`) and calls
// echo(1, "a") and fail() when window.zentu exists; the host answers calls with `replies` (by
// method). Prints what the page ended with as one JSON object.
constexpr const char* PAGE = R"JS(
const fs = require("fs");
const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const sent = [], listeners = {}, appended = [];
const on = (name, f) => { (listeners[name] = listeners[name] || []).push(f); };
const fire = (name, e) => (listeners[name] || []).forEach(f => f(e));
const win = {
  addEventListener: on,
  dispatchEvent: e => fire(e.type, e),
};
win.__zentu_host = function (...args) {
  sent.push(args);
  if (args[1] !== "call") return Promise.resolve(undefined);
  const call = JSON.parse(args[3]);
  return Promise.resolve(Object.assign({ id: call.id }, input.replies[call.method]));
};
win.top = input.framed ? {} : win;
const doc = {
  readyState: "loading",
  addEventListener: (name, f) => on("document:" + name, f),
  createElement: () => ({}),
  head: { appendChild: e => appended.push(e.textContent) },
};
function Event(type) { this.type = type; }
new Function("window", "document", "location", "Event", input.script)(win, doc, { href: input.href }, Event);
let ready = false;
win.addEventListener("zentuready", () => { ready = true; });
fire("document:DOMContentLoaded");
fire("load");
(async () => {
  const out = { host_left: typeof win.__zentu_host === "function", zentu: !!win.zentu, sent, appended };
  await new Promise(r => setTimeout(r, 0));
  out.ready = ready;
  if (win.zentu) {
    out.echo = await win.zentu.api.echo(1, "a");
    out.fail = await win.zentu.api.fail().then(() => "resolved", e => [e instanceof Error, e.name, e.message, e.stack]);
  }
  console.log(JSON.stringify(out));
})();
)JS";

json run_page(const std::string& script, const std::string& href, bool framed = false) {
  static testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "page.js", PAGE);
  const json input = {
      {"script", script},
      {"href", href},
      {"framed", framed},
      {"replies",
       {{"echo", {{"ok", true}, {"value", json::array({"echoed", 1, "a"})}}},
        {"fail",
         {{"ok", false}, {"value", {{"name", "std::runtime_error"}, {"message", "no"}, {"stack", "trace"}}}}}}}};
  testsupport::write_file(dir.path() / "input.json", input.dump());
  const auto r =
      testsupport::run_command({"node", (dir.path() / "page.js").string(), (dir.path() / "input.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  try {
    return json::parse(r.out);
  } catch (...) {
    ADD_FAILURE() << "the page printed no record: " << r.out;
    return json::object();
  }
}

const std::string KEY = "0123456789abcdef0123456789abcdef";

TEST(WebviewHostScript, TheOwnPageGetsTheBridgeOverTheHostFunctionAndNoOtherPageDoes) {
  TwoMethods bridge;
  const std::string bridge_script = platform::bridge::page_script(bridge, "send");
  struct Case {
    std::string home;  // the page the window was opened on
    std::string href;  // the document the script runs in
    bool bridged;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5173/index.html", "http://127.0.0.1:5173/index.html", true},
      {"http://127.0.0.1:5173/index.html", "http://127.0.0.1:5173/sub/page.html?x=1#y", true},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173", true},
      {"about:blank", "about:blank", true},
      {"file:///C:/Zentu/ui/index.html", "file:///C:/Zentu/ui/other.html", true},
      {"http://127.0.0.1:5173/index.html", "http://127.0.0.1:5174/index.html", false},
      {"http://127.0.0.1:5173/index.html", "http://127.0.0.1:5173.evil.example/index.html", false},
      {"http://127.0.0.1:5173/index.html", "https://127.0.0.1:5173/index.html", false},
      {"http://127.0.0.1:5173/index.html", "about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href + " in a window opened on " + c.home);
    const json page = run_page(
        platform::webview::host_script(platform::webview::origin_of(c.home), KEY, false, bridge_script), c.href);
    EXPECT_FALSE(page.value("host_left", true)) << "page scripts must not reach the host function";
    EXPECT_EQ(page.value("zentu", false), c.bridged) << page.dump();
    ASSERT_TRUE(page.contains("sent"));
    // Every document reports its URL when it starts and again when it has loaded.
    ASSERT_GE(page["sent"].size(), 2u) << page.dump();
    EXPECT_EQ(page["sent"][0], json::array({"", "url", c.href, ""}));
    EXPECT_EQ(page["sent"][1], json::array({"", "loaded", c.href, ""}));
    if (!c.bridged) {
      EXPECT_EQ(page["sent"].size(), 2u);
      EXPECT_EQ(page.dump().find(KEY), std::string::npos) << "another page saw the key";
      continue;
    }
    EXPECT_EQ(page["ready"], true);
    // Each call goes out with the key and the page call's text; the host's reply settles it.
    ASSERT_EQ(page["sent"].size(), 4u) << page.dump();
    const json& echo = page["sent"][2];
    EXPECT_EQ(echo[0], KEY);
    EXPECT_EQ(echo[1], "call");
    EXPECT_EQ(echo[2], c.href);
    const auto call = platform::bridge::parse_page_call(echo[3].get<std::string>());
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method, "echo");
    EXPECT_EQ(call->args, nlohmann::ordered_json::parse(R"([1,"a"])"));
    EXPECT_EQ(page["echo"], json::parse(R"(["echoed",1,"a"])"));
    EXPECT_EQ(page["fail"], json::parse(R"([true,"std::runtime_error","no","trace"])"));
  }
}

TEST(WebviewHostScript, FramesAreLeftAloneAndTextSelectionFollowsTheWindowOption) {
  TwoMethods bridge;
  const std::string script = platform::webview::host_script("http://127.0.0.1:5173", KEY, false,
                                                            platform::bridge::page_script(bridge, "send"));
  const json framed = run_page(script, "http://127.0.0.1:5173/index.html", true);
  EXPECT_EQ(framed["sent"], json::array());
  EXPECT_EQ(framed["zentu"], false);

  struct Case {
    bool text_select;
    json appended;
  };
  for (const auto& c : {Case{false, json::array({"body { -webkit-user-select: none; user-select: none; }"})},
                        Case{true, json::array()}}) {
    const json page = run_page(platform::webview::host_script("http://127.0.0.1:5173", KEY, c.text_select, ""),
                               "http://127.0.0.1:5173/index.html");
    EXPECT_EQ(page["appended"], c.appended) << c.text_select;
    EXPECT_EQ(page["zentu"], false) << "a window without a bridge gets none";
  }
}

}  // namespace
