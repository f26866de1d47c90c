#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge.h"

namespace platform::webview {

struct WindowOptions {
  std::string title;
  std::string url;   // a file path (its folder is served by the page server) or an http(s) URL
  std::string html;  // used when url is empty
  int width = 800;
  int height = 600;
  int min_width = 200;
  int min_height = 100;
  std::string background = "#FFFFFF";
  bool hidden = false;
  bool frameless = false;
  bool text_select = false;  // whether the page's text can be selected
  // Not owned; must outlive the window. Its methods run on the page-call threads
  // (bridge::call_threads()), never on the GUI thread.
  bridge::Bridge* bridge = nullptr;
};

// A native window showing one page. Every operation may be called from any thread; the host
// carries it over to the GUI thread. After destroy() the operations do nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void restore() = 0;  // un-minimise and bring to the front
  virtual void destroy() = 0;
  virtual void run_script(const std::string& js) = 0;  // fire and forget
  virtual std::string current_url() = 0;               // "" before the first load
  // Handlers run on the GUI thread; loaded fires after every completed page load.
  virtual void on_loaded(std::function<void()> handler) = 0;
  virtual void on_closed(std::function<void()> handler) = 0;
};

// One record of the host's own log: a level name ("DEBUG", "INFO", "WARNING", "ERROR",
// "CRITICAL") and the message, which may span several lines (a fault with its stack text).
using LogSink = std::function<void(const std::string& level, const std::string& message)>;

// The web-view host: open windows in creation order and the GUI loop.
class Host {
 public:
  virtual ~Host() = default;
  // Creates a window (callable from any thread, before or during the loop).
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;
  // Open windows in creation order (destroyed and closed ones removed).
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Runs the GUI loop on the calling (main) thread until the last open window has closed.
  // `background`, when given, runs once on a thread of its own after the loop is up. `debug`
  // makes the developer tools available (they never open by themselves). Pages run in private
  // mode: cookies and page storage live in memory for this run only.
  virtual void start(std::function<void()> background, std::optional<std::string> icon, bool debug) = 0;
  // Where the host's own log records go (WebKit/GLib messages, bridge faults), beside the
  // host's console output (standard error), which stays. An empty sink detaches it.
  virtual void set_log_sink(LogSink sink) = 0;
};

// The process's one host.
Host& host();

// The process-wide extension-to-content-type table the page server consults (".js" ->
// "text/javascript"). Filled with built-in defaults laid over by /etc/mime.types on first use.
// Extensions are matched without regard to letter case and include the dot. Safe from any
// thread.
void set_content_type(const std::string& extension, const std::string& content_type);
std::optional<std::string> content_type_for(const std::string& extension);

// Drops the table; the next use loads the defaults again with `platform_types` (a file in the
// mime.types layout: "type ext ext ...", "#" comments) laid over them. For tests and harnesses;
// the program itself keeps /etc/mime.types.
void reload_content_types(const std::filesystem::path& platform_types);

// The built-in defaults alone, and a mime.types text laid over a table (pure; tests).
using ContentTypes = std::map<std::string, std::string>;  // ".js" -> "text/javascript"
ContentTypes default_content_types();
void lay_over_mime_types(ContentTypes& table, const std::string& mime_types_text);

}  // namespace platform::webview
