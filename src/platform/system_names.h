#pragma once
#include <optional>
#include <string>

namespace platform::system_names {

// The processor architecture as the system names it: uname's machine ("x86_64", "arm64") on
// macOS and Linux, "AMD64", "ARM64" or "x86" on Windows; "" when the system does not say.
std::string machine();

// One word for the system, its version and the machine: "Linux-6.1.0-21-amd64-x86_64",
// "Windows-10.0.19045-AMD64"; nothing when the system does not say.
std::optional<std::string> description();

}  // namespace platform::system_names
