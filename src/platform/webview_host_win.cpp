// The web-view host on Windows: Win32 windows of our own, each with the web-view library's view
// embedded in it (libwebview.dll over WebView2). Every window and library call runs on the GUI
// thread, the process's main thread; calls from other threads are queued to our message loop and
// keep their order (before the loop runs they wait for it). Debug builds assert that the
// GUI-thread-only code runs there.
//
// The library takes its debug switch only when a view is made, and the switch is known when the
// loop starts, so views are made then: a window created before the loop exists natively (its title,
// size, background and visibility are set) and gets its page when the loop starts.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "platform/bridge.h"
#include "platform/webview_host.h"
#include "platform/webview_host_log.h"
#include "platform/webview_host_script.h"
#include "platform/webview_library_win.h"
#include "platform/webview_page_server.h"
#include "platform/win_text.h"
#include "util/json_text.h"
#include "util/thread_checker.h"
#include "util/utf8.h"

namespace platform::webview {
namespace {

namespace lib = platform::webview::library;

// Read while the C runtime starts the program, which happens on its main thread.
const DWORD main_thread_id = GetCurrentThreadId();

bool is_main_thread() { return GetCurrentThreadId() == main_thread_id; }

constexpr const wchar_t* WINDOW_CLASS = L"ZentuDesktopWindow";
constexpr const wchar_t* QUEUE_CLASS = L"ZentuDesktopQueue";
constexpr UINT RUN_QUEUED = WM_APP + 1;

std::wstring wide(const std::string& text) {
  return win_text::widen(util::utf8::replace_invalid(text)).value_or(std::wstring());
}

bool is_web_url(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "file://", "about:", "data:"}) {
    if (url.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

// "#rrggbb" or "#rgb"; anything else is white, as an unparsable colour is on Linux.
COLORREF parse_colour(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() == 7 && text[0] == '#') {
    int v[6];
    for (int i = 0; i < 6; ++i) {
      if ((v[i] = hex(text[static_cast<std::size_t>(i) + 1])) < 0) return RGB(255, 255, 255);
    }
    return RGB(v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]);
  }
  if (text.size() == 4 && text[0] == '#') {
    int v[3];
    for (int i = 0; i < 3; ++i) {
      if ((v[i] = hex(text[static_cast<std::size_t>(i) + 1])) < 0) return RGB(255, 255, 255);
    }
    return RGB(v[0] * 17, v[1] * 17, v[2] * 17);
  }
  return RGB(255, 255, 255);
}

// A secret of each window that only its own page's script holds: a page the window was navigated to
// runs the same injected script but never receives it, so its calls are known.
std::string new_page_key() {
  std::random_device random;
  std::string key;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) key += digits[random() & 15];
  return key;
}

class WinHost;
WinHost& win_host();
class WinWindowImpl;

// Asserts (debug builds only) that the caller is on the GUI thread.
#define ZENTU_DCHECK_GUI_THREAD() ZENTU_DCHECK_CALLED_ON_VALID_THREAD(win_host().gui_thread)

class WinHost final : public Host {
 public:
  // The host may first be used from any thread; the GUI thread is the main thread, bound when the
  // GUI is set up there.
  WinHost() { ZENTU_DETACH_FROM_THREAD(gui_thread); }

  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  void start(std::function<void()> background, std::optional<std::string> icon, bool debug) override;
  void set_log_sink(LogSink sink) override { log_.set_sink(std::move(sink)); }

  // One record of the host's log: to standard error and to the sink. Never throws.
  void log(const std::string& level, const std::string& message) noexcept { log_.write(level, message); }

  // Queues `fn` to the GUI loop, after the work queued before it. A throw from `fn` is logged: a
  // window operation that fails must not end the loop. Callable from any thread.
  void post(std::function<void()> fn) {
    HWND target = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(fn));
      target = queue_window_;
    }
    if (target) PostMessageW(target, RUN_QUEUED, 0, 0);
  }

  // Runs `fn` now when called on the GUI thread while the loop runs, else queues it.
  void on_gui(std::function<void()> fn) {
    if (running_on_gui()) {
      fn();
      return;
    }
    post(std::move(fn));
  }

  bool running_on_gui() {
    if (!is_main_thread()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }
  bool running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }
  bool debug() const { return debug_.load(); }
  HICON big_icon() const { return big_icon_; }
  HICON small_icon() const { return small_icon_; }

  // The loaded library, or a failure that names why it is missing. GUI thread only.
  const lib::Api& library();
  // Counts the views being made: the library runs the message loop inside its create call, and
  // queued work must not run against a half-made window then. GUI thread only.
  void enter_embedding() { ++embedding_; }
  void leave_embedding() {
    if (--embedding_ == 0) kick_queue();
  }
  // GUI thread only.
  void window_gone(const WinWindowImpl* window);
  void run_queued();

  ZENTU_THREAD_CHECKER(gui_thread);

 private:
  // Registers the window classes and makes the queue's window; main thread only.
  void ensure_gui();
  void kick_queue() {
    HWND target = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty()) target = queue_window_;
    }
    if (target) PostMessageW(target, RUN_QUEUED, 0, 0);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<WinWindowImpl>> windows_;
  std::deque<std::function<void()>> queue_;
  HWND queue_window_ = nullptr;
  bool running_ = false;
  bool library_logged_ = false;
  int embedding_ = 0;
  HostLog log_;
  std::atomic<bool> debug_{false};
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
};

class WinWindowImpl final : public Window, public std::enable_shared_from_this<WinWindowImpl> {
 public:
  explicit WinWindowImpl(WindowOptions options)
      : options_(std::move(options)),
        key_(new_page_key()),
        brush_(CreateSolidBrush(parse_colour(options_.background))) {}
  ~WinWindowImpl() override {
    if (brush_) DeleteObject(brush_);
  }

  void show() override {
    with_window([](WinWindowImpl& w) {
      ShowWindow(w.hwnd_, SW_SHOW);
      SetForegroundWindow(w.hwnd_);
    });
  }
  void restore() override {
    with_window([](WinWindowImpl& w) {
      if (IsIconic(w.hwnd_)) ShowWindow(w.hwnd_, SW_RESTORE);
      ShowWindow(w.hwnd_, SW_SHOW);
      SetForegroundWindow(w.hwnd_);
    });
  }
  void destroy() override {
    with_window([](WinWindowImpl& w) { DestroyWindow(w.hwnd_); });
  }
  void run_script(const std::string& js) override {
    with_view([js](WinWindowImpl& w) {
      if (win_host().library().eval(w.view_, js.c_str()) != 0) win_host().log("ERROR", "script could not be run");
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

  // Makes the native window; GUI thread only.
  void build();
  // Makes the view inside it and loads the page, once; GUI thread only. Throws when the library
  // cannot make a view (no WebView2 runtime).
  void embed();
  bool embedded() const { return view_ != nullptr; }
  bool alive() const { return hwnd_ != nullptr; }
  void set_icons(HICON big, HICON small) {
    ZENTU_DCHECK_GUI_THREAD();
    if (!hwnd_) return;
    if (big) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (small) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  // Runs `op` on the GUI thread while the native window exists.
  void with_window(std::function<void(WinWindowImpl&)> op) {
    auto self = shared_from_this();
    win_host().on_gui([self, op = std::move(op)] {
      ZENTU_DCHECK_GUI_THREAD();
      if (self->hwnd_) op(*self);
    });
  }
  // The same once the view exists; before that the operation waits in the queue, which the loop
  // runs after it has made the views.
  void with_view(std::function<void(WinWindowImpl&)> op) {
    auto self = shared_from_this();
    auto run = [self, op = std::move(op)] {
      ZENTU_DCHECK_GUI_THREAD();
      if (self->view_) op(*self);
    };
    if (win_host().running_on_gui() && view_) {  // view_ is read on the GUI thread only
      run();
    } else {
      win_host().post(std::move(run));
    }
  }

  UINT dpi() const;
  // The outer size for a client area of `width` by `height` pixels at 96 dpi.
  SIZE outer_size(int width, int height) const;
  // The library's view fills our client area: it lives in the one child window it made.
  void fit_view() {
    RECT client{};
    if (!GetClientRect(hwnd_, &client)) return;
    for (HWND child = GetWindow(hwnd_, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      MoveWindow(child, 0, 0, client.right - client.left, client.bottom - client.top, TRUE);
    }
  }

  // The view calls the host's one function; the library runs this on the GUI thread.
  static void binding_called(const char* id, const char* request, void* arg);
  void page_message(const std::string& id, const std::string& request);
  void answer(const std::string& library_id, const std::string& reply) {
    ZENTU_DCHECK_GUI_THREAD();
    if (view_) win_host().library().respond(view_, library_id.c_str(), 0, reply.c_str());
  }
  void closed();

  WindowOptions options_;
  const std::string key_;
  HBRUSH brush_ = nullptr;
  std::mutex mutex_;
  std::string url_;
  std::function<void()> on_loaded_;
  std::function<void()> on_closed_;
  HWND hwnd_ = nullptr;
  lib::Handle view_ = nullptr;
  std::shared_ptr<WinWindowImpl> self_;  // held while the native window exists
  std::string home_origin_;              // the origin of the page the window was opened on
};

UINT WinWindowImpl::dpi() const {
  // GetDpiForWindow exists from Windows 10 on; before, every window has the system's 96 dpi.
  using Fn = UINT(WINAPI*)(HWND);
  static const Fn get_dpi =
      reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT value = get_dpi && hwnd_ ? get_dpi(hwnd_) : 0;
  return value ? value : 96;
}

SIZE WinWindowImpl::outer_size(int width, int height) const {
  const UINT scale = dpi();
  RECT rect{0, 0, MulDiv(width, static_cast<int>(scale), 96), MulDiv(height, static_cast<int>(scale), 96)};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
  AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

LRESULT CALLBACK WinWindowImpl::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<WinWindowImpl*>(create->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WinWindowImpl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETMINMAXINFO: {
      const SIZE min = self->outer_size(self->options_.min_width, self->options_.min_height);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = min.cx;
      info->ptMinTrackSize.y = min.cy;
      return 0;
    }
    case WM_SIZE:
      self->fit_view();
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the system's suggested rectangle keeps the page the
      // same size to the eye.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND: {
      // The window's own background until the page has drawn itself.
      RECT client{};
      GetClientRect(hwnd, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, self->brush_);
      return 1;
    }
    case WM_DESTROY:
      // The library's view goes with its child window, before ours.
      if (self->view_) {
        const lib::Handle view = self->view_;
        self->view_ = nullptr;
        win_host().library().destroy(view);
      }
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      self->closed();
      return DefWindowProcW(hwnd, message, wparam, lparam);
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

void WinWindowImpl::closed() {
  ZENTU_DCHECK_GUI_THREAD();
  auto keep = std::move(self_);  // this object lives until the end of this function
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = on_closed_;
  }
  hwnd_ = nullptr;
  win_host().window_gone(this);
  if (handler) {
    try {
      handler();
    } catch (...) {
    }
  }
}

void WinWindowImpl::build() {
  ZENTU_DCHECK_GUI_THREAD();
  const DWORD style = options_.frameless ? (WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU) : WS_OVERLAPPEDWINDOW;
  HWND hwnd = CreateWindowExW(0, WINDOW_CLASS, wide(options_.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              options_.width, options_.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd)
    throw std::runtime_error("web-view host: the window could not be created (error " + std::to_string(GetLastError()) +
                             ")");
  self_ = shared_from_this();
  // The size asked for is the page's area, in pixels of a 96-dpi screen.
  const SIZE size = outer_size(options_.width, options_.height);
  SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  set_icons(win_host().big_icon(), win_host().small_icon());
  if (!options_.hidden) ShowWindow(hwnd_, SW_SHOW);
}

void WinWindowImpl::embed() {
  ZENTU_DCHECK_GUI_THREAD();
  if (view_ || !hwnd_) return;
  auto& host = win_host();
  const lib::Api& api = host.library();
  host.enter_embedding();
  const lib::Handle view = api.create(host.debug() ? 1 : 0, hwnd_);
  host.leave_embedding();
  if (!view) {
    throw std::runtime_error(
        "web-view host: the web view could not be created "
        "(webview_create failed: is the WebView2 runtime "
        "installed?)");
  }
  view_ = view;
  fit_view();
  std::string bridge_script;
  if (options_.bridge) bridge_script = bridge::page_script(*options_.bridge, "send");
  std::string uri;
  if (!options_.url.empty()) {
    uri = is_web_url(options_.url) ? options_.url : served_url(options_.url);
    home_origin_ = origin_of(uri);
  } else {
    home_origin_ = "about:blank";
  }
  // The host's function first, then the script that takes it: the library runs its scripts in the
  // order they were given, at the start of each document.
  api.bind(view_, HOST_FUNCTION, &WinWindowImpl::binding_called, this);
  api.init(view_, host_script(home_origin_, key_, options_.text_select, bridge_script).c_str());
  if (!uri.empty()) {
    api.navigate(view_, uri.c_str());
  } else {
    api.set_html(view_, options_.html.c_str());
  }
}

void WinWindowImpl::binding_called(const char* id, const char* request, void* arg) {
  ZENTU_DCHECK_GUI_THREAD();
  auto* self = static_cast<WinWindowImpl*>(arg);
  try {
    self->page_message(id ? id : "", request ? request : "");
  } catch (...) {
    // Nothing of a page's message may unwind through the library's C frames.
    win_host().log("ERROR", "page message dropped: " +
                                bridge::describe_current_exception("page message").value("message", std::string()));
  }
}

// A message is [key, kind, url, payload]: "url" when a document starts, "loaded" when it has
// loaded, "call" with a page call's text. Every message gets the library's answer, so that no reply
// waits in the page forever; only a call's answer carries a value.
void WinWindowImpl::page_message(const std::string& id, const std::string& request) {
  ZENTU_DCHECK_GUI_THREAD();
  if (!view_) return;
  const auto message = bridge::parse_page_json(request);
  if (!message || !message->is_array() || message->size() != 4 || !(*message)[1].is_string() ||
      !(*message)[2].is_string()) {
    answer(id, "");
    return;
  }
  const std::string kind = (*message)[1].get<std::string>();
  const std::string url = (*message)[2].get<std::string>();
  if (kind == "url" || kind == "loaded") {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      url_ = url;
      if (kind == "loaded") handler = on_loaded_;
    }
    answer(id, "");
    if (handler) handler();
    return;
  }
  if (kind != "call" || !(*message)[3].is_string()) {
    answer(id, "");
    return;
  }
  const auto call = bridge::parse_page_call((*message)[3].get<std::string>());
  if (!call || !options_.bridge) {
    answer(id, "");
    return;
  }
  // Only the window's own page reaches the bridge, not a page it was navigated to: such a page
  // never saw the key. The URL it names is its own word and only goes into the log.
  if (!(*message)[0].is_string() || (*message)[0].get<std::string>() != key_) {
    win_host().log("WARNING",
                   "bridge call " + call->method + " from " + origin_of(url) + " refused: not the window's own page");
    answer(id, "");
    return;
  }
  std::weak_ptr<WinWindowImpl> weak = shared_from_this();
  bridge::call_on_own_thread(
      *options_.bridge, call->method, call->args,
      [weak, library_id = id, call_id = call->id, method = call->method](const bridge::Outcome& outcome) {
        if (!outcome.ok) {
          win_host().log("ERROR", "bridge call " + method + " failed: " + outcome.value.value("stack", std::string()));
        }
        nlohmann::ordered_json reply;
        reply["id"] = call_id;
        reply["ok"] = outcome.ok;
        reply["value"] = outcome.value;
        win_host().post([weak, library_id, text = util::json_dump_carrying_bytes(reply)] {
          if (auto window = weak.lock()) window->answer(library_id, text);
        });
      });
}

LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == RUN_QUEUED) {
    win_host().run_queued();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void WinHost::run_queued() {
  ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread);
  if (embedding_ > 0) return;  // kicked again once the view is made
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      log("ERROR", std::string("window operation failed: ") + e.what());
    } catch (...) {
      log("ERROR", "window operation failed");
    }
    if (embedding_ > 0) return;
  }
}

const lib::Api& WinHost::library() {
  ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread);
  const lib::Loaded& loaded = lib::load();
  if (!loaded.api) {
    log("ERROR", "the web-view library " + loaded.path + " could not be loaded: " + loaded.failure);
    throw std::runtime_error("web-view host: the web-view library could not be loaded: " + loaded.failure);
  }
  if (!library_logged_) {
    library_logged_ = true;
    log("INFO", "web-view library " + lib::version_text(*loaded.api) + " loaded from " + loaded.path);
  }
  return *loaded.api;
}

void WinHost::ensure_gui() {
  if (!is_main_thread()) throw std::logic_error("the GUI runs on the main thread");
  ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread);  // binds the checker to the main thread
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_window_) return;
  }
  // WebView2 wants a single-threaded apartment on the thread of the windows it lives in.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com) && com != RPC_E_CHANGED_MODE) log("WARNING", "COM could not be initialised: " + std::to_string(com));
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &WinWindowImpl::window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = WINDOW_CLASS;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // The program's own icon resource (the taskbar's until start() sets the icon file).
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!window_class.hIcon) window_class.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("web-view host: the window class could not be registered");
  }
  WNDCLASSEXW queue_class{};
  queue_class.cbSize = sizeof queue_class;
  queue_class.lpfnWndProc = &queue_proc;
  queue_class.hInstance = instance;
  queue_class.lpszClassName = QUEUE_CLASS;
  if (!RegisterClassExW(&queue_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("web-view host: the queue's window class could not be registered");
  }
  HWND queue = CreateWindowExW(0, QUEUE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!queue) throw std::runtime_error("web-view host: the queue's window could not be created");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_window_ = queue;
  }
  kick_queue();  // work queued from other threads before the GUI existed
}

std::vector<std::shared_ptr<Window>> WinHost::windows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

std::shared_ptr<Window> WinHost::create_window(const WindowOptions& options) {
  const bool queue = !is_main_thread();
  if (!queue) ensure_gui();
  auto window = std::make_shared<WinWindowImpl>(options);
  auto build = [this, window] {
    window->build();
    if (running()) window->embed();
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.push_back(window);
  }
  // A window whose build failed before it came alive leaves the list again.
  auto build_or_forget = [this, window, build] {
    try {
      build();
    } catch (...) {
      if (!window->alive()) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(windows_, window);
      }
      throw;
    }
  };
  if (queue) {
    post(build_or_forget);
    return window;
  }
  build_or_forget();
  return window;
}

void WinHost::window_gone(const WinWindowImpl* window) {
  ZENTU_DCHECK_CALLED_ON_VALID_THREAD(gui_thread);
  bool quit = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
    quit = running_ && windows_.empty();
  }
  if (quit) PostQuitMessage(0);
}

void WinHost::start(std::function<void()> background, std::optional<std::string> icon, bool debug) {
  ensure_gui();
  debug_ = debug;
  if (icon) {
    const std::wstring file = wide(*icon);
    big_icon_ = static_cast<HICON>(LoadImageW(nullptr, file.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                              GetSystemMetrics(SM_CYICON), LR_LOADFROMFILE));
    small_icon_ = static_cast<HICON>(LoadImageW(nullptr, file.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
    if (!big_icon_) log("WARNING", "window icon " + *icon + " could not be loaded");
  }
  std::vector<std::shared_ptr<WinWindowImpl>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = windows_;
    if (open.empty()) return;
  }
  for (const auto& w : open) {
    w->set_icons(big_icon_, small_icon_);
    w->embed();  // a view that cannot be made ends the start here, before the
                 // loop runs
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (windows_.empty()) return;
    running_ = true;
  }
  if (background) {
    // Started from the loop so that it runs once the loop is up. A thread that cannot be started is
    // logged: the function (the update check) would otherwise silently never run.
    post([background = std::move(background)] {
      std::string why;
      const bool started = bridge::start_detached(
          [background] {
            try {
              background();
            } catch (const std::exception& e) {
              win_host().log("ERROR", std::string("background function failed: ") + e.what());
            } catch (...) {
              const auto error = bridge::describe_current_exception("background");
              win_host().log("ERROR", "background function failed: " + error.value("name", std::string()) + ": " +
                                          error.value("message", std::string()));
            }
          },
          &why);
      if (!started) win_host().log("ERROR", "background function could not be started: " + why);
    });
  }
  kick_queue();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

WinHost& win_host() {
  // Never destroyed: windows and threads may still use it while the process ends.
  static auto* instance = new WinHost();
  return *instance;
}

}  // namespace

Host& host() { return win_host(); }

}  // namespace platform::webview
