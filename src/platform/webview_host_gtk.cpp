// The web-view host on GTK 3 and WebKitGTK. Every GTK call runs on the GUI thread, the process's
// main thread; calls from other threads are queued to the GUI loop and keep their order (before
// the loop runs they wait for it). Debug builds assert that the GUI-thread-only code runs there.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/bridge.h"
#include "platform/gui_loop_queue.h"
#include "platform/webview_host.h"
#include "platform/webview_host_log.h"
#include "platform/webview_host_script.h"
#include "platform/webview_page_server.h"
#include "util/thread_checker.h"

namespace platform::webview {
namespace {

class GtkHost;
GtkHost& gtk_host();

bool is_main_thread() { return gettid() == getpid(); }

bool is_web_url(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "file://", "about:", "data:"}) {
    if (url.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

class GtkWindowImpl;

// Asserts (debug builds only) that the caller is on the GUI thread.
#define ZENTU_DCHECK_GUI_THREAD() ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gtk_host().gui_thread)

class GtkHost final : public Host {
 public:
  // The host may first be used from any thread; the GUI thread is the main thread, bound when
  // GTK is initialised there.
  GtkHost() { ZENTU_DETACH_FROM_THREAD(gui_thread); }

  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  void start(std::function<void()> background, std::optional<std::string> icon, bool debug) override;
  void set_log_sink(LogSink sink) override { log_.set_sink(std::move(sink)); }

  // One record of the host's log: to standard error and to the sink. Never throws.
  void log(const std::string& level, const std::string& message) noexcept { log_.write(level, message); }

  // Runs `fn` now when called on the GUI thread, else queues it to the GUI loop.
  void on_gui(std::function<void()> fn) {
    if (on_gui_thread()) {
      fn();
      return;
    }
    queue_on_gui_loop(std::move(fn));
  }

  bool on_gui_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gtk_ready_ && is_main_thread();
  }

  WebKitWebContext* context() {
    ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread);
    if (!context_) context_ = webkit_web_context_new_ephemeral();
    return context_;
  }
  bool debug() const { return debug_.load(); }
  // GUI thread only.
  void window_gone(const GtkWindowImpl* window);

  ZENTU_THREAD_CHECKER(gui_thread);

 private:
  // Initialises GTK; main thread only.
  void ensure_gtk();

  std::mutex mutex_;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
  bool gtk_ready_ = false;
  bool running_ = false;
  HostLog log_;
  std::atomic<bool> debug_{false};
  WebKitWebContext* context_ = nullptr;
};

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  explicit GtkWindowImpl(WindowOptions options) : options_(std::move(options)) {}

  void show() override {
    with_widget([](GtkWindowImpl& w) { gtk_widget_show_all(w.window_); });
  }
  void restore() override {
    with_widget([](GtkWindowImpl& w) {
      gtk_window_deiconify(GTK_WINDOW(w.window_));
      gtk_window_present(GTK_WINDOW(w.window_));
    });
  }
  void destroy() override {
    with_widget([](GtkWindowImpl& w) { gtk_widget_destroy(w.window_); });
  }
  void run_script(const std::string& js) override {
    with_widget([js](GtkWindowImpl& w) {
      webkit_web_view_evaluate_javascript(w.view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                          nullptr, &GtkWindowImpl::script_done, nullptr);
    });
  }
  std::string current_url() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
  }
  void on_loaded(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    on_loaded_ = std::move(handler);
  }
  void on_closed(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    on_closed_ = std::move(handler);
  }

  // Builds the native window; GUI thread only.
  void build();
  // Debug switch and icon, applied when the loop starts; GUI thread only.
  void apply(bool debug, const std::optional<std::string>& icon) {
    ZENTU_DCHECK_GUI_THREAD();
    if (!window_) return;
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), debug);
    if (icon) gtk_window_set_icon_from_file(GTK_WINDOW(window_), icon->c_str(), nullptr);
  }

 private:
  void with_widget(std::function<void(GtkWindowImpl&)> op) {
    auto self = shared_from_this();
    gtk_host().on_gui([self, op = std::move(op)] {
      ZENTU_DCHECK_GUI_THREAD();
      if (self->window_) op(*self);
    });
  }

  // The signal and completion handlers below run on the GUI thread: GTK and WebKit raise them
  // from the GUI loop.
  static void script_done(GObject* view, GAsyncResult* result, gpointer) {
    ZENTU_DCHECK_GUI_THREAD();
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (!error) return;
    // A script whose last value cannot be handed back (a Promise) ran nonetheless.
    if (!g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
      gtk_host().log("ERROR", std::string("script error: ") + error->message);
    }
    g_error_free(error);
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    ZENTU_DCHECK_GUI_THREAD();
    auto* self = static_cast<GtkWindowImpl*>(data);
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      const char* uri = webkit_web_view_get_uri(view);
      self->url_ = uri ? uri : "";
      if (event == WEBKIT_LOAD_FINISHED) handler = self->on_loaded_;
    }
    if (handler) handler();
  }

  static void message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    ZENTU_DCHECK_GUI_THREAD();
    auto* self = static_cast<GtkWindowImpl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const auto call = bridge::parse_page_call(text ? text : "");
    g_free(text);
    if (!call || !self->options_.bridge) return;
    // Only the window's own page reaches the bridge, not a page it was navigated to.
    const char* uri = webkit_web_view_get_uri(self->view_);
    const std::string origin = origin_of(uri ? uri : "");
    if (origin != self->home_origin_) {
      gtk_host().log("WARNING", "bridge call " + call->method + " from " + origin + " refused: not the window's own page");
      return;
    }
    std::weak_ptr<GtkWindowImpl> weak = self->shared_from_this();
    bridge::call_on_own_thread(*self->options_.bridge, call->method, call->args,
                               [weak, id = call->id, method = call->method](const bridge::Outcome& outcome) {
                                 if (!outcome.ok) {
                                   gtk_host().log("ERROR", "bridge call " + method + " failed: " +
                                                               outcome.value.value("stack", std::string()));
                                 }
                                 if (auto window = weak.lock()) window->run_script(bridge::settle_script(id, outcome));
                               });
  }

  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    gtk_host().log("ERROR", std::string("web process terminated: ") +
                                (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit"));
  }

  static void destroyed(GtkWidget*, gpointer data) {
    ZENTU_DCHECK_GUI_THREAD();
    auto* self = static_cast<GtkWindowImpl*>(data);
    auto keep = std::move(self->self_);  // this object lives until the end of this function
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      handler = self->on_closed_;
    }
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_host().window_gone(self);
    if (handler) {
      try {
        handler();
      } catch (...) {
      }
    }
  }

  WindowOptions options_;
  std::mutex mutex_;
  std::string url_;
  std::function<void()> on_loaded_;
  std::function<void()> on_closed_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<GtkWindowImpl> self_;  // held while the native window exists
  std::string home_origin_;              // the origin of the page the window was opened on
};

void GtkWindowImpl::build() {
  ZENTU_DCHECK_GUI_THREAD();
  auto& host = gtk_host();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options_.bridge) {
    const std::string script = bridge::page_script(*options_.bridge, "window.webkit.messageHandlers.zentu.postMessage");
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, "script-message-received::zentu", G_CALLBACK(&GtkWindowImpl::message_received), this);
    webkit_user_content_manager_register_script_message_handler(content, "zentu");
  }
  if (!options_.text_select) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "body { -webkit-user-select: none; user-select: none; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.context(), "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it

  GdkRGBA colour;
  if (gdk_rgba_parse(&colour, options_.background.c_str())) webkit_web_view_set_background_color(view_, &colour);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), host.debug());
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWindowImpl::web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry geometry{};
  geometry.min_width = options_.min_width;
  geometry.min_height = options_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window_), !options_.frameless);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  self_ = shared_from_this();
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::destroyed), this);

  if (!options_.url.empty()) {
    const std::string uri = is_web_url(options_.url) ? options_.url : served_url(options_.url);
    home_origin_ = origin_of(uri);
    webkit_web_view_load_uri(view_, uri.c_str());
  } else {
    home_origin_ = "about:blank";
    webkit_web_view_load_html(view_, options_.html.c_str(), nullptr);
  }
  if (options_.hidden) {
    gtk_widget_show(GTK_WIDGET(view_));
  } else {
    gtk_widget_show_all(window_);
  }
}

// GLib and WebKit messages become records of the host's log.
GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if ((level & G_LOG_LEVEL_DEBUG) && !gtk_host().debug()) return G_LOG_WRITER_HANDLED;
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string key = fields[i].key;
    if (key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    if (!text) continue;
    std::string value = fields[i].length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(fields[i].length));
    (key == "MESSAGE" ? message : domain) = std::move(value);
  }
  const char* name = "INFO";
  if (level & G_LOG_LEVEL_ERROR) {
    name = "CRITICAL";
  } else if (level & G_LOG_LEVEL_CRITICAL) {
    name = "ERROR";
  } else if (level & G_LOG_LEVEL_WARNING) {
    name = "WARNING";
  } else if (level & G_LOG_LEVEL_DEBUG) {
    name = "DEBUG";
  }
  gtk_host().log(name, domain.empty() ? message : domain + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

void GtkHost::ensure_gtk() {
  if (!is_main_thread()) throw std::logic_error("the GUI runs on the main thread");
  ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread);  // binds the checker to the main thread
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gtk_ready_) return;
  }
  static std::once_flag routed;
  std::call_once(routed, [] { g_log_set_writer_func(write_glib_log, nullptr, nullptr); });
  if (!gtk_init_check(nullptr, nullptr)) {
    log("ERROR", "GTK could not be initialised (no display?)");
    throw std::runtime_error("web-view host: GTK could not be initialised (no display)");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  gtk_ready_ = true;
}

// Defined where GtkWindowImpl is complete: the conversion to the Window base needs its definition.
std::vector<std::shared_ptr<Window>> GtkHost::windows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

std::shared_ptr<Window> GtkHost::create_window(const WindowOptions& options) {
  const bool queue = !is_main_thread();
  if (!queue) ensure_gtk();
  auto window = std::make_shared<GtkWindowImpl>(options);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.push_back(window);
  }
  if (queue) {
    on_gui([window] { window->build(); });
  } else {
    window->build();
  }
  return window;
}

void GtkHost::window_gone(const GtkWindowImpl* window) {
  ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread);
  bool quit = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
    quit = running_ && windows_.empty();
  }
  if (quit) gtk_main_quit();
}

void GtkHost::start(std::function<void()> background, std::optional<std::string> icon, bool debug) {
  ensure_gtk();
  debug_ = debug;
  if (icon) gtk_window_set_default_icon_from_file(icon->c_str(), nullptr);
  std::vector<std::shared_ptr<GtkWindowImpl>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = windows_;
    if (open.empty()) return;
    running_ = true;
  }
  for (const auto& w : open) w->apply(debug, icon);
  if (background) {
    // Started from the loop so that it runs once the loop is up. A thread that cannot be
    // started is logged: the function (the update check) would otherwise silently never run.
    queue_on_gui_loop([background = std::move(background)] {
      std::string why;
      const bool started = bridge::start_detached(
          [background] {
            try {
              background();
            } catch (const std::exception& e) {
              gtk_host().log("ERROR", std::string("background function failed: ") + e.what());
            } catch (...) {
              const auto error = bridge::describe_current_exception("background");
              gtk_host().log("ERROR", "background function failed: " + error.value("name", std::string()) +
                                          ": " + error.value("message", std::string()));
            }
          },
          &why);
      if (!started) gtk_host().log("ERROR", "background function could not be started: " + why);
    });
  }
  gtk_main();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

GtkHost& gtk_host() {
  // Never destroyed: windows and threads may still use it while the process ends.
  static auto* instance = new GtkHost();
  return *instance;
}

}  // namespace

Host& host() { return gtk_host(); }

}  // namespace platform::webview
