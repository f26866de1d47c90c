// A stand-in for the installed program in the hand-over test: it reports the version beside it,
// applies an update file like --apply-update does, and notes every plain start in a marker file.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/updater.h"
#include "util/program_location.h"

int main(int argc, char** argv) {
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
