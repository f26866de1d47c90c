#pragma once
// The macOS disk utility ("diskutil info <device>"): whether a device is an external drive.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace platform::disk_utility {

inline constexpr std::chrono::seconds INFO_LIMIT{5};

// The line rules on the output of "diskutil info": the first line holding "Device Location"
// or "Removable Media" decides ("Device Location" tested first on a line); no such line means
// not external.
bool external_from_info(std::string_view info);

// Runs "diskutil info <device>" through `runner` within INFO_LIMIT. A command that cannot be
// started, fails, runs too long or writes output that is not text makes the device not external.
bool is_external(process::Runner& runner, const std::string& device);

}  // namespace platform::disk_utility
