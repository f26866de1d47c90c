#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace util {

// The program path the process was started with (argv[0]); main records it once, before any
// thread starts. Empty until recorded.
void record_program_path(const std::string& argv0);
std::string program_path();

// The running executable's file (Linux: /proc/self/exe; Windows: GetModuleFileNameW), absolute
// with links resolved; empty when the system does not tell. Every reader of the program's own
// location goes through these two, and treats the empty path as unknown, never as the current
// folder.
std::filesystem::path executable_path();
// Its folder; empty when unknown.
std::filesystem::path executable_dir();

// The folder of the program path (argv[0]) made absolute against the current folder with links
// resolved; nothing when no program path was recorded, when it is a bare name (found through
// PATH, so not in the current folder) or when it cannot be resolved.
std::optional<std::filesystem::path> program_path_dir();

}  // namespace util
