#pragma once
// The operating system this build is for. Rules that differ by system take it as a value, so
// that tests can run the Windows and macOS rules on Linux.

namespace platform::os {

enum class Os { linux_os, windows, macos, other };

// The system the program was built for (each system's build defines it in a file of its own).
Os current_os();

}  // namespace platform::os
