#include "platform/webview_host_script.h"

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace platform::webview {
namespace {

std::string literal(const std::string& text) { return util::json_dump_carrying_bytes(nlohmann::ordered_json(text)); }

}  // namespace

std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url.substr(0, url.find_first_of("?#"));
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path_start);
}

std::string host_script(const std::string& home_origin, const std::string& key, bool text_select,
                        const std::string& bridge_script) {
  std::string js = R"JS((function () {
  if (window !== window.top) return;
  var host = window.__zentu_host;
  if (typeof host !== "function") return;
  delete window.__zentu_host;
  var report = function (kind) { host("", kind, location.href, ""); };
  report("url");
  window.addEventListener("load", function () { report("loaded"); });
)JS";
  if (!text_select) {
    js += R"JS(  var unselectable = function () {
    var style = document.createElement("style");
    style.textContent = "body { -webkit-user-select: none; user-select: none; }";
    (document.head || document.documentElement).appendChild(style);
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", unselectable, { once: true });
  else unselectable();
)JS";
  }
  if (bridge_script.empty()) return js + "})();\n";
  js += R"JS(  var href = location.href;
  var scheme = /^[A-Za-z][A-Za-z0-9+.\-]*:\/\/[^\/?#]*/.exec(href);
  if ((scheme ? scheme[0] : href.split(/[?#]/)[0]) !== )JS" +
        literal(home_origin) + R"JS() return;
  var key = )JS" +
        literal(key) +
        R"JS(;
  var send = function (text) {
    host(key, "call", location.href, text).then(function (reply) {
      if (reply) window.zentu._settle(reply.id, reply.ok, reply.value);
    });
  };
)JS";
  return js + bridge_script + "})();\n";
}

}  // namespace platform::webview
