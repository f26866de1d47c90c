// The start-up update flow on the real web-view host for the failed-update window test: the
// check offers a build, the download fails after 40 %, and the program then lists its top-level
// windows while the download runs ("BEFORE <title> visible=<0|1>") and after the failure
// ("TOPLEVEL ..."), then closes the revealed main window.
#include <gtk/gtk.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "core/updater/internal.h"
#include "platform/webview_host.h"
#include "util/event.h"

namespace {

namespace up = core::updater;

void list_toplevels(const char* when) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (!title) continue;
    std::cout << when << " " << title << " visible=" << (gtk_widget_get_visible(GTK_WIDGET(w)) ? 1 : 0) << std::endl;
  }
  g_list_free(all);
}

gboolean list_before(gpointer done) {
  list_toplevels("BEFORE");
  static_cast<util::Event*>(done)->set();
  return G_SOURCE_REMOVE;
}

gboolean list_and_close(gpointer main_window) {
  list_toplevels("TOPLEVEL");
  static_cast<platform::webview::Window*>(main_window)->destroy();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  auto& host = platform::webview::host();
  std::shared_ptr<platform::webview::Window> main_window;
  util::Event listed;
  up::FlowServices services;
  services.host = &host;
  services.cannot_update_reason = [] { return std::optional<std::string>(); };
  services.check = [](const std::string&) {
    return std::optional<up::UpdateOffer>(up::UpdateOffer{"2.0.0", "https://example.invalid/z.tar.gz", "ab", 10});
  };
  services.download = [&](const up::UpdateOffer&, const up::ProgressFn& progress) -> std::filesystem::path {
    progress(4, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    g_idle_add(list_before, &listed);
    listed.wait_for(std::chrono::seconds(30));
    // Once the worker has shown and destroyed, list the windows from the GUI thread.
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      g_idle_add(list_and_close, main_window.get());
    }).detach();
    throw up::UpdateError("artifact ended at 4 bytes, expected signed size 10");
  };
  services.apply = [](const std::filesystem::path&) { std::cout << "APPLIED" << std::endl; };
  services.exit_process = [](int status) {
    std::cout << "EXIT " << status << std::endl;
    std::_Exit(status);
  };
  up::_run_if_needed("1.0.0", [&](bool hidden) {
    platform::webview::WindowOptions o;
    o.title = "Zentu Desktop main";
    o.html = "<html><body>main</body></html>";
    o.hidden = hidden;
    main_window = host.create_window(o);
    return main_window;
  }, std::nullopt, services);
  std::cout << "RETURNED" << std::endl;
  return 3;
}
