#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

// The Authenticode signature of a Windows file as PowerShell reports it: one record
// {"Status": text, "Subject": text or null, "Ekus": list, single text or null}.
namespace platform::authenticode {

// The PowerShell command text that prints the record of `path` (UTF-8) as compact JSON. The path
// is a single-quoted literal with every quote PowerShell reads as a single quote doubled.
std::string powershell_command(const std::string& path);

// Windows PowerShell by its full path under the system folder, so that no other powershell.exe
// (one in the current folder or on PATH) can answer for it; empty when the system folder cannot
// be named. Elsewhere, where the query is never run, the bare name.
std::string powershell_program();

// The argument vector that runs that command.
std::vector<std::string> powershell_argv(const std::string& path);

// Runs the query (30-second limit, then killed). The parsed record, or nothing when PowerShell
// cannot be started, times out, exits non-zero or prints no valid JSON. Never throws.
std::optional<nlohmann::json> query(process::Runner& runner, const std::string& path);

}  // namespace platform::authenticode
