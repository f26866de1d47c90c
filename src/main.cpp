/*
 * Records the program's path, prints a notice to stderr and exits successfully.
 */
#include <iostream>

#include "util/program_location.h"

int main(int argc, char** argv) {
  util::record_program_path(argc > 0 ? argv[0] : "");
  std::cerr << "Zentu Desktop: the window arrives with the start-up sequence.\n";
  return 0;
}
