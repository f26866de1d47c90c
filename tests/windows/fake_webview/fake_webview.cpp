// A stand-in for the web-view library's DLL with the same C entry points, for the host's tests
// under Wine (which has no WebView2). It records what the host asks of each view, makes the one
// child window the library embeds in the host's window, and lets a test act as the page: call the
// bound function with a request and read what the host answered. The test reaches it through the
// fake_webview_* entry points of the same loaded module.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Binding = void (*)(const char* id, const char* request, void* arg);
using DispatchFn = void (*)(void* view, void* arg);

struct View {
  int number = 0;
  int debug = 0;
  HWND parent = nullptr;
  HWND widget = nullptr;
  bool destroyed = false;
  std::string binding_name;
  Binding binding = nullptr;
  void* binding_arg = nullptr;
  nlohmann::json calls = nlohmann::json::array();    // every entry point in order: ["init", text]
  nlohmann::json answers = nlohmann::json::array();  // [id, status, result]
};

std::mutex mutex;
std::vector<std::unique_ptr<View>> views;  // never freed: a test may ask after a destroy
HWND messenger = nullptr;                  // runs the page's calls on the GUI thread
constexpr UINT PAGE_CALL = WM_APP + 7;
constexpr UINT DISPATCH = WM_APP + 8;

struct PageCall {
  View* view;
  std::string id;
  std::string request;
};
struct Dispatch {
  View* view;
  DispatchFn fn;
  void* arg;
};

void record(View* view, nlohmann::json call) {
  std::lock_guard<std::mutex> lock(mutex);
  view->calls.push_back(std::move(call));
}

LRESULT CALLBACK messenger_proc(HWND hwnd, UINT message, WPARAM, LPARAM lparam) {
  if (message == PAGE_CALL) {
    std::unique_ptr<PageCall> call(reinterpret_cast<PageCall*>(lparam));
    Binding fn = nullptr;
    void* arg = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!call->view->destroyed) {
        fn = call->view->binding;
        arg = call->view->binding_arg;
      }
    }
    if (fn) fn(call->id.c_str(), call->request.c_str(), arg);
    return 0;
  }
  if (message == DISPATCH) {
    std::unique_ptr<Dispatch> d(reinterpret_cast<Dispatch*>(lparam));
    d->fn(d->view, d->arg);
    return 0;
  }
  return DefWindowProcW(hwnd, message, 0, lparam);
}

View* as_view(void* handle) { return static_cast<View*>(handle); }

struct Version {
  unsigned int major, minor, patch;
  char version_number[32];
  char pre_release[48];
  char build_metadata[48];
};

}  // namespace

extern "C" {

__declspec(dllexport) void* webview_create(int debug, void* window) {
  HWND parent = static_cast<HWND>(window);
  if (!parent || !IsWindow(parent)) return nullptr;  // the fake embeds only
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXW widget{};
    widget.cbSize = sizeof widget;
    widget.lpfnWndProc = DefWindowProcW;
    widget.hInstance = instance;
    widget.lpszClassName = L"fake_webview_widget";
    RegisterClassExW(&widget);
    WNDCLASSEXW messages{};
    messages.cbSize = sizeof messages;
    messages.lpfnWndProc = messenger_proc;
    messages.hInstance = instance;
    messages.lpszClassName = L"fake_webview_messenger";
    RegisterClassExW(&messages);
    messenger =
        CreateWindowExW(0, L"fake_webview_messenger", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    registered = true;
  }
  auto view = std::make_unique<View>();
  view->debug = debug;
  view->parent = parent;
  view->widget = CreateWindowExW(0, L"fake_webview_widget", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                                 instance, nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  view->number = static_cast<int>(views.size()) + 1;
  view->calls.push_back({"create", debug});
  views.push_back(std::move(view));
  return views.back().get();
}

__declspec(dllexport) int webview_destroy(void* handle) {
  View* view = as_view(handle);
  HWND widget = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    view->destroyed = true;
    view->calls.push_back({"destroy"});
    widget = view->widget;
    view->widget = nullptr;
  }
  if (widget) DestroyWindow(widget);
  return 0;
}

__declspec(dllexport) int webview_run(void*) { return 0; }
__declspec(dllexport) int webview_terminate(void*) { return 0; }

__declspec(dllexport) int webview_dispatch(void* handle, DispatchFn fn, void* arg) {
  PostMessageW(messenger, DISPATCH, 0, reinterpret_cast<LPARAM>(new Dispatch{as_view(handle), fn, arg}));
  return 0;
}

__declspec(dllexport) void* webview_get_window(void* handle) { return as_view(handle)->parent; }

__declspec(dllexport) int webview_set_title(void* handle, const char* title) {
  record(as_view(handle), {"set_title", title});
  return 0;
}
__declspec(dllexport) int webview_set_size(void* handle, int width, int height, int hints) {
  record(as_view(handle), {"set_size", width, height, hints});
  return 0;
}
__declspec(dllexport) int webview_navigate(void* handle, const char* url) {
  record(as_view(handle), {"navigate", url});
  // For a program under test that no test can reach into: with FAKE_WEBVIEW_LOAD_PAGES=1 the fake
  // reports the document's start and load as the host's injected script does in a real view.
  wchar_t flag[4] = {};
  if (GetEnvironmentVariableW(L"FAKE_WEBVIEW_LOAD_PAGES", flag, 4) == 1 && flag[0] == L'1') {
    for (const char* kind : {"url", "loaded"}) {
      const std::string request = nlohmann::json::array({"", kind, url, ""}).dump();
      PostMessageW(messenger, PAGE_CALL, 0,
                   reinterpret_cast<LPARAM>(new PageCall{as_view(handle), std::string("load-") + kind, request}));
    }
  }
  return 0;
}
__declspec(dllexport) int webview_set_html(void* handle, const char* html) {
  record(as_view(handle), {"set_html", html});
  return 0;
}
__declspec(dllexport) int webview_init(void* handle, const char* js) {
  record(as_view(handle), {"init", js});
  return 0;
}
__declspec(dllexport) int webview_eval(void* handle, const char* js) {
  record(as_view(handle), {"eval", js});
  return 0;
}
__declspec(dllexport) int webview_bind(void* handle, const char* name, Binding fn, void* arg) {
  View* view = as_view(handle);
  std::lock_guard<std::mutex> lock(mutex);
  if (view->binding)
    return -2;  // the library allows one binding of a name; the host needs one
                // in all
  view->binding_name = name;
  view->binding = fn;
  view->binding_arg = arg;
  view->calls.push_back({"bind", name});
  return 0;
}
__declspec(dllexport) int webview_unbind(void* handle, const char* name) {
  record(as_view(handle), {"unbind", name});
  return 0;
}
__declspec(dllexport) int webview_return(void* handle, const char* id, int status, const char* result) {
  View* view = as_view(handle);
  std::lock_guard<std::mutex> lock(mutex);
  view->answers.push_back({id, status, result});
  return 0;
}
__declspec(dllexport) const Version* webview_version() {
  static const Version version{0, 12, 0, "0.12.0", "-fake", ""};
  return &version;
}

// The test's side. The page calls the bound function of view `number` (1 for the first view made)
// with a request; like the library, the call reaches the host on the GUI thread. False when there
// is no such view or it has no binding.
__declspec(dllexport) int fake_webview_page_call(int number, const char* id, const char* request) {
  View* view = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (number < 1 || number > static_cast<int>(views.size())) return 0;
    view = views[static_cast<std::size_t>(number) - 1].get();
    if (!view->binding || view->destroyed) return 0;
  }
  return PostMessageW(messenger, PAGE_CALL, 0, reinterpret_cast<LPARAM>(new PageCall{view, id, request})) ? 1 : 0;
}

// Everything recorded, as JSON text: [{"debug", "parent", "widget", "destroyed", "calls",
// "answers"}] per view in order. Writes up to `size` bytes and returns the length it needs.
__declspec(dllexport) int fake_webview_state(char* buffer, int size) {
  nlohmann::json out = nlohmann::json::array();
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& v : views) {
      out.push_back({{"debug", v->debug},
                     {"parent", reinterpret_cast<std::uintptr_t>(v->parent)},
                     {"widget", reinterpret_cast<std::uintptr_t>(v->widget)},
                     {"destroyed", v->destroyed},
                     {"calls", v->calls},
                     {"answers", v->answers}});
    }
  }
  const std::string text = out.dump();
  if (buffer && size > 0) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(text.size()) + 1;
}

}  // extern "C"
