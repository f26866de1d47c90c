// A stand-in for the installed program in the hand-over tests: it reports the version beside it,
// applies an update file like --apply-update does, runs the start-up update flow on the real
// host against the channel that CORVAZ_UPDATE_URL names (trusting the test key that
// ZENTU_TEST_MANIFEST_KEY gives in base64), and notes every plain start in a marker file. With
// ZENTU_TEST_SWAP_PATH it puts that folder first on its PATH, so that the swap script it hands
// over to meets the test's stand-ins for the tools it runs.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/updater/updater.h"
#include "core/updater/internal.h"
#include "platform/webview_host.h"
#include "util/program_location.h"

// With ZENTU_TEST_HANDOVER_TRACE (an strace -e expression) the hand-over mode runs under strace,
// which tampers with its renames and removals as the expression says and writes its trace to
// ZENTU_TEST_HANDOVER_TRACE_LOG.
void trace_handover(int argc, char** argv) {
  const char* expression = std::getenv("ZENTU_TEST_HANDOVER_TRACE");
  const char* log = std::getenv("ZENTU_TEST_HANDOVER_TRACE_LOG");
  if (argc < 2 || std::string(argv[1]) != "--finish-update" || !expression || !log) return;
  const std::string tamper = expression, out = log;
  ::unsetenv("ZENTU_TEST_HANDOVER_TRACE");
  std::vector<std::string> words = {
      "strace", "-o", out, "-e", "trace=rename,renameat,renameat2,unlink,unlinkat,rmdir", "-e", tamper, "--"};
  for (int i = 0; i < argc; ++i) words.push_back(argv[i]);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  ::execvp("strace", args.data());
  std::cerr << "could not start strace\n";
  std::_Exit(127);
}

int main(int argc, char** argv) {
  trace_handover(argc, argv);
  // As the program does, the swap script's hand-over mode first.
  if (const auto status = core::updater::handover_command(argc, argv)) return *status;
  util::record_program_path(argv[0]);
  std::string version;
  if (const auto dir = util::program_path_dir()) {
    std::ifstream in(*dir / "VERSION");
    std::getline(in, version);
  }
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--version") {
    std::cout << version << "\n";
    return 0;
  }
  if (const char* swap_path = std::getenv("ZENTU_TEST_SWAP_PATH")) {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(swap_path) + ":" + (path ? path : "")).c_str(), 1);
  }
  if (command == "--run-update-flow") {
    namespace up = core::updater;
    const char* key_text = std::getenv("ZENTU_TEST_MANIFEST_KEY");
    const auto key = up::_b64decode_strict(key_text ? key_text : "").value_or(std::vector<std::uint8_t>{});
    up::FlowServices services;
    services.host = &platform::webview::host();
    services.check = [key](const std::string& v) { return up::check(v, key); };
    services.download = [](const up::UpdateOffer& o, const up::ProgressFn& p) { return up::download(o.url, o.sha256, o.size, p); };
    services.apply = [](const std::filesystem::path& artifact) { up::apply(artifact); };
    services.cannot_update_reason = [] { return up::cannot_update_reason(); };
    services.recover_handover = [] { return up::recover_handover(); };
    services.exit_process = up::_exit_now;
    up::_run_if_needed(version, [](bool hidden) {
      platform::webview::WindowOptions o;
      o.title = "main";
      o.html = "<html><body>main</body></html>";
      o.hidden = hidden;
      return platform::webview::host().create_window(o);
    }, std::nullopt, services);
    std::cout << "nothing to install" << std::endl;
    return 0;
  }
  if (command == "--apply-update" && argc > 2) {
    try {
      core::updater::apply(argv[2]);
    } catch (const std::exception& e) {
      std::cerr << "Update failed: " << e.what() << "\n";
      return 1;
    }
  }
  if (const char* marker = std::getenv("ZENTU_HANDOVER_MARKER")) std::ofstream(marker, std::ios::app) << "started " << version << "\n";
  return 0;
}
