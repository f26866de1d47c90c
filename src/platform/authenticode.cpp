/*
 * Asks PowerShell for a file's signature and returns the JSON it prints. The path is quoted into a
 * command text, that text becomes the last element of an argument vector, and the output is parsed
 * only when the process exited with 0 in time.
 */
#include "platform/authenticode.h"

namespace platform::authenticode {

std::string powershell_command(const std::string& path) {
  // U+0027 and the typographic quotes U+2018..U+201B all end a PowerShell single-quoted string.
  static const char* const quotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string literal = "'";
  for (std::size_t i = 0; i < path.size();) {
    bool doubled = false;
    for (const char* q : quotes) {
      const std::size_t n = std::char_traits<char>::length(q);
      // The bytes at i are compared with each whole quote, so a three-byte one is doubled as a
      // unit: it's.exe becomes 'it''s.exe'.
      if (path.compare(i, n, q) == 0) {
        literal.append(q).append(q);
        i += n;
        doubled = true;
        break;
      }
    }
    if (!doubled) literal += path[i++];
  }
  literal += "'";
  return "$s = Get-AuthenticodeSignature -LiteralPath " + literal +
         "; [pscustomobject]@{Status = $s.Status.ToString(); Subject = $s.SignerCertificate.Subject; "
         "Ekus = @($s.SignerCertificate.EnhancedKeyUsageList | ForEach-Object { $_.ObjectId })} "
         "| ConvertTo-Json -Compress";
}

std::vector<std::string> powershell_argv(const std::string& path) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", powershell_command(path)};
}

std::optional<nlohmann::json> query(process::Runner& runner, const std::string& path) {
  try {
    const auto result = runner.run(powershell_argv(path), std::chrono::seconds(30));
    if (!result.started || result.timed_out || result.exit_code != 0) return std::nullopt;
    // Malformed output makes parse throw, which the catch below also turns into nothing.
    return nlohmann::json::parse(result.out);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace platform::authenticode
