/*
 * Finds the files shipped beside the program and builds the main window from them. Start-up first
 * stores the bridge and the page path in one process-wide, mutex-guarded record; creating a window
 * later reads them back, so it can be asked for with nothing but the hidden flag. The version,
 * icon and page lookups share one folder search, which may return a path that does not exist,
 * leaving the check to the caller.
 */
#include "app/main_window.h"

#include <mutex>
#include <stdexcept>

#include "app/diag.h"
#include "core/env.h"
#include "platform/os.h"
#include "util/program_location.h"
#include "util/utf8.h"
#include "version.h"
#include "util/file_read.h"

namespace app {
namespace {

struct Inputs {
  std::mutex mutex;
  platform::bridge::Bridge* api = nullptr;
  std::string index_html;
};

Inputs& inputs() {
  static Inputs value;
  return value;
}

std::vector<std::filesystem::path> candidate_folders() {
  std::vector<std::filesystem::path> folders;
  // Never the current folder: a launch by bare name through PATH gives no program folder, and
  // the executable's folder (also the program's own directory) is where the program was found.
  if (auto dir = util::program_path_dir()) folders.push_back(*dir);
  const auto exe = util::executable_dir();
  if (!exe.empty()) folders.push_back(exe);
  return folders;
}

// Works byte by byte; the cast to unsigned char is needed because std::toupper is undefined for
// negative values.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// A VERSION file that is readable but blank gives "" at once, without trying the project file;
// start-up then skips the update check.
std::string bundled_version() {
  if (const auto text = util::read_whole_file(resource("VERSION"))) {
    return util::utf8::strip(util::utf8::replace_invalid(*text));
  }
  try {
    const auto own_dir = util::executable_dir();
    if (own_dir.empty()) return "";  // a relative project path would be read from the current folder
    return version::read(own_dir / version::PROJECT_FILE);
  } catch (...) {
    return "";
  }
}

// An error while testing a folder counts as not found and the search goes on. With folders A and B
// and the file in neither, the result is B/rel.
std::string resource_in(const std::string& rel, const std::vector<std::filesystem::path>& candidates) {
  try {
    std::error_code ec;
    for (const auto& folder : candidates) {
      const auto path = folder / rel;
      if (std::filesystem::exists(path, ec)) return path.string();
    }
    // With no folder known nothing is found; a bare relative path would name the current folder.
    return candidates.empty() ? std::string() : (candidates.back() / rel).string();
  } catch (...) {
    return std::string();
  }
}

std::string resource(const std::string& rel) {
  try {
    return resource_in(rel, candidate_folders());
  } catch (...) {
    return std::string();
  }
}

std::optional<std::string> _window_icon() {
  try {
    const char* rel = platform::os::current_os() == platform::os::Os::windows ? "packaging/icons/corvaz.ico"
                                                                               : "packaging/icons/corvaz.png";
    const std::string path = resource(rel);
    std::error_code ec;
    // Checked again because resource() also returns a path when nothing was found.
    if (std::filesystem::exists(path, ec)) return path;
  } catch (...) {
  }
  return std::nullopt;
}

std::string _window_title() {
  std::string version;
  try {
    version = bundled_version();
  } catch (...) {
  }
  std::string env;
  try {
    env = core::env::current_env();
  } catch (...) {
    // "?" is not "prod", so a failed lookup shows in the title instead of passing for production.
    env = std::string(1, '?');
  }
  std::string title = "Zentu Desktop ";
  title.append(version);
  // Stripped before the suffix is added, so an empty version leaves no trailing space. Version
  // 1.2.0 in "dev" gives "Zentu Desktop 1.2.0 — DEV".
  title = util::utf8::strip(title);
  if (env != "prod") {
    title.append(" \xe2\x80\x94 ");
    title.append(upper(env));
  }
  return title;
}

// Must run before the update check too, since that can create the main window through its
// callback.
void set_main_window_inputs(platform::bridge::Bridge* api, std::string index_html) {
  auto& in = inputs();
  std::lock_guard<std::mutex> lock(in.mutex);
  in.api = api;
  in.index_html = std::move(index_html);
}

std::shared_ptr<platform::webview::Window> create_main_window(platform::webview::Host& host, bool hidden) {
  platform::webview::WindowOptions options;
  {
    auto& in = inputs();
    // The lock covers only the reading of the inputs and is released before the host creates the
    // window.
    std::lock_guard<std::mutex> lock(in.mutex);
    if (!in.api || in.index_html.empty()) throw std::logic_error("main window inputs were not set");
    options.url = in.index_html;
    options.bridge = in.api;
  }
  options.title = _window_title();
  options.width = MAIN_WIDTH;
  options.height = MAIN_HEIGHT;
  options.min_width = MAIN_MIN_WIDTH;
  options.min_height = MAIN_MIN_HEIGHT;
  options.background = MAIN_BACKGROUND;
  options.hidden = hidden;
  auto window = host.create_window(options);
  // A shared pointer captured in the window's own callback could keep the window alive for good;
  // with a weak one, a load reported after it is gone logs nothing.
  std::weak_ptr<platform::webview::Window> weak = window;
  window->on_loaded([weak] {
    if (auto w = weak.lock()) _diag("page loaded: " + w->current_url());
  });
  return window;
}

std::shared_ptr<platform::webview::Window> create_main_window(bool hidden) {
  return create_main_window(platform::webview::host(), hidden);
}

}  // namespace app
