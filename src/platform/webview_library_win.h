#pragma once
// The web-view C library (libwebview.dll), loaded at run time from the program's own folder. The
// declarations are the library's documented C API; the program never links it, so a machine without
// it (or without its C++ runtime) still starts and reports why the window cannot open.
#include <optional>
#include <string>

namespace platform::webview::library {

using Handle = void*;  // one web view, as the library hands it out
using DispatchFn = void (*)(Handle view, void* arg);
using BindingFn = void (*)(const char* id, const char* request, void* arg);

// The library's size hints.
enum Hint : int { hint_none = 0, hint_min = 1, hint_max = 2, hint_fixed = 3 };

struct VersionInfo {
  unsigned int major;
  unsigned int minor;
  unsigned int patch;
  char version_number[32];
  char pre_release[48];
  char build_metadata[48];
};

// The entry points the host uses; every one is present once the library has loaded. Each returns
// the library's error code (0 for success) unless it hands out something else.
struct Api {
  Handle (*create)(int debug, void* window);
  int (*destroy)(Handle view);
  int (*dispatch)(Handle view, DispatchFn fn, void* arg);
  int (*navigate)(Handle view, const char* url);
  int (*set_html)(Handle view, const char* html);
  int (*init)(Handle view, const char* js);
  int (*eval)(Handle view, const char* js);
  int (*bind)(Handle view, const char* name, BindingFn fn, void* arg);
  int (*respond)(Handle view, const char* id, int status,
                 const char* result);  // webview_return
  const VersionInfo* (*version)();
};

// The DLL's file name in the program's folder.
inline constexpr const char* DLL_NAME = "libwebview.dll";

// The outcome of the one load of the process.
struct Loaded {
  const Api* api = nullptr;  // set when the DLL and every entry point were found
  std::string failure;       // otherwise why not: "[WinError 126] The specified
                             // module ..." or a missing entry point
  std::string path;          // the file that was (or would have been) loaded, UTF-8
};

// Loads the DLL once per process from the folder of the running executable, never from the current
// folder or PATH (its own imports resolve from that folder and the system's), and keeps it loaded.
// Safe from any thread; later calls return the first outcome.
const Loaded& load();

// "0.12.0" (with any pre-release and build labels) of a loaded library.
std::string version_text(const Api& api);

}  // namespace platform::webview::library
