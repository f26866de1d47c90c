// Runs the update channel's check with the key and URLs built into this program and prints the
// offer as JSON, "no offer", or "check failed: <error>".
#include <iostream>

#include "core/updater/updater.h"
#include "util/program_location.h"

int main(int argc, char** argv) {
  util::record_program_path(argv[0]);  // the CA bundle lies beside the program
  if (argc < 2) {
    std::cerr << "usage: release_probe <running version>\n";
    return 2;
  }
  try {
    const auto offer = core::updater::check(argv[1]);
    std::cout << (offer ? offer->to_json().dump() : std::string("no offer")) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "check failed: " << e.what() << std::endl;
    return 1;
  }
}
