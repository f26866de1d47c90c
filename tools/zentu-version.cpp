// The build's version step: prints, bumps or sets the version line of the project file.
//   zentu-version [--project FILE]                 print the current version
//   zentu-version [--project FILE] bump            bump the patch number, print the result
//   zentu-version [--project FILE] set X.Y.Z       set an exact version, print the result
//   zentu-version [--project FILE] --write-file F  write the current version into F (VERSION)
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::filesystem::path> project;
  std::optional<std::string> write_file;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--project" && i + 1 < args.size()) {
      project = args[++i];
    } else if (args[i] == "--write-file" && i + 1 < args.size()) {
      write_file = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  try {
    if (rest.empty()) {
      // print (or write) the current version
    } else if (rest[0] == "bump" && rest.size() == 1) {
      version::write(version::bump_patch(version::read(project)), project);
    } else if (rest[0] == "set" && rest.size() == 2) {
      version::write(rest[1], project);
    } else {
      std::cerr << "usage: zentu-version [--project FILE] [bump | set VERSION] [--write-file FILE]\n";
      return 2;
    }
    const std::string current = version::read(project);
    if (write_file) {
      std::ofstream out(*write_file, std::ios::binary | std::ios::trunc);
      out << current << "\n";
      if (!out) {
        std::cerr << "zentu-version: cannot write " << *write_file << "\n";
        return 1;
      }
    } else {
      std::cout << current << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zentu-version: " << e.what() << "\n";
    return 1;
  }
}
