// A stand-in for the start-up sequence in the web-view tests: runs the start-up diagnostics,
// builds the one bridge object, opens the main window (or a window on a given URL) and runs the
// GUI loop. The test drives it over standard input, one command per line:
//   JS <script>        runs the script in the first open window
//   RUN <json argv>    runs a program in the harness's display and reports its output
//   QUIT               closes every window (also on end of input)
// and reads "REPORT <json>" lines on standard output: one per RUN and one per call of the
// extra bridge method harness_report(value) that the page can make.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/main_window.h"
#include "app/startup_diagnostics.h"
#include "core/api.h"
#include "platform/webview_host.h"
#include "util/program_location.h"

extern char** environ;

namespace {

using json = nlohmann::ordered_json;

std::mutex out_mutex;

void report(const json& value) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << "REPORT " << value.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// The run's Api with one more method through which test scripts hand results back.
class HarnessBridge final : public platform::bridge::Bridge {
 public:
  explicit HarnessBridge(core::api::Api& api) : table_(api.methods()) {
    table_.push_back({"harness_report", {{"value", std::nullopt}}, [](const std::vector<json>& a) {
                        report(a[0]);
                        return json(nullptr);
                      }});
  }
  const platform::bridge::MethodTable& methods() const override { return table_; }

 private:
  platform::bridge::MethodTable table_;
};

json run_program(const json& argv) {
  std::vector<std::string> words = argv.get<std::vector<std::string>>();
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {{"tag", "run"}, {"status", -1}, {"out", ""}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  return {{"tag", "run"}, {"status", rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1}, {"out", out}};
}

void close_all() {
  for (const auto& w : platform::webview::host().windows()) w->destroy();
}

void read_commands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("JS ", 0) == 0) {
      const auto windows = platform::webview::host().windows();
      if (!windows.empty()) windows.front()->run_script(line.substr(3));
    } else if (line.rfind("RUN ", 0) == 0) {
      try {
        report(run_program(json::parse(line.substr(4))));
      } catch (const std::exception& e) {
        report({{"tag", "run"}, {"status", -1}, {"out", e.what()}});
      }
    } else if (line == "QUIT") {
      break;
    }
  }
  close_all();
}

}  // namespace

int main(int argc, char** argv) {
  util::record_program_path(argc > 0 ? argv[0] : "");
  std::string page;
  std::string url;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--page") page = argv[i + 1];
    if (flag == "--url") url = argv[i + 1];
    if (flag == "--mime-types") platform::webview::reload_content_types(argv[i + 1]);
  }

  app::_check_windows_runtime();
  app::_pin_mime_types();
  app::_route_webview_logs();

  static core::api::Api api;
  static HarnessBridge bridge(api);
  try {
    if (!page.empty()) {
      app::set_main_window_inputs(&bridge, page);
      app::create_main_window();
    } else {
      platform::webview::WindowOptions options;
      options.title = "harness";
      options.url = url;
      options.bridge = &bridge;
      platform::webview::host().create_window(options);
    }
    const char* debug = std::getenv("CORVAZ_DEBUG");
    platform::webview::host().start(read_commands, app::_window_icon(), debug && std::string(debug) == "1");
  } catch (const std::exception& e) {
    std::cerr << "harness failed: " << e.what() << std::endl;
    std::_Exit(1);
  }
  {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << "EXITED" << std::endl;
  }
  std::_Exit(0);
}
