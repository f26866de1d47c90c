/*
 * Hands a heap-allocated callable to a GLib idle source, which runs it once and then frees it
 * through its destroy callback.
 */
#include <glib.h>

#include <memory>

#include "platform/gui_loop_queue.h"

namespace platform::webview {
namespace {

using Queued = std::function<void()>;

gboolean run_queued(gpointer data) {
  try {
    (*static_cast<Queued*>(data))();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void drop_queued(gpointer data) { delete static_cast<Queued*>(data); }

}  // namespace

unsigned queue_on_gui_loop(std::function<void()> fn) {
  auto owned = std::make_unique<Queued>(std::move(fn));
  // The loop may run and free the callable before release() is reached; release() only forgets the
  // pointer.
  const guint id = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_queued, owned.get(), drop_queued);
  owned.release();  // the source's now
  return id;
}

}  // namespace platform::webview
