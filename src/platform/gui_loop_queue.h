#pragma once
#include <functional>

namespace platform::webview {

// Queues `fn` to run once on the GUI loop (GLib's default main context), after the work queued
// before it, and returns the id of its GLib source. The source owns `fn`: it is destroyed once it
// has run, or when the source is removed without running it. A throw from `fn` is swallowed: a
// window operation that fails must not end the loop. Callable from any thread.
unsigned queue_on_gui_loop(std::function<void()> fn);

}  // namespace platform::webview
