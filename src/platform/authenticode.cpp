/*
 * Asks PowerShell for a file's signature and returns its answer as parsed JSON. The path is quoted
 * into a command text, the command joins the program and its switches in an argument vector, and
 * the caller's runner executes that. No state is kept between calls.
 */
#include "platform/authenticode.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win_text.h"
#endif

namespace platform::authenticode {

std::string powershell_command(const std::string& path) {
  // U+0027 and the typographic quotes U+2018..U+201B all end a PowerShell single-quoted string.
  static const char* const quotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  // For it's.exe the result is 'it''s.exe'; PowerShell reads the doubled quote as one character of
  // the path.
  std::string literal = "'";
  for (std::size_t i = 0; i < path.size();) {
    bool doubled = false;
    for (const char* q : quotes) {
      const std::size_t n = std::char_traits<char>::length(q);
      // Compares bytes: a typographic quote takes three, so i must skip the whole sequence.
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

std::string powershell_program() {
#ifdef _WIN32
  std::wstring folder(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  // On success n leaves out the terminating null; for too small a buffer it is the size needed.
  if (n == 0 || n >= folder.size()) return {};
  folder.resize(n);
  return win_text::narrow(folder + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
#else
  return "powershell";
#endif
}

std::vector<std::string> powershell_argv(const std::string& path) {
  return {powershell_program(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          powershell_command(path)};
}

std::optional<nlohmann::json> query(process::Runner& runner, const std::string& path) {
  try {
    const auto result = runner.run(powershell_argv(path), std::chrono::seconds(30));
    if (!result.started || result.timed_out || result.exit_code != 0) return std::nullopt;
    return nlohmann::json::parse(result.out);
  } catch (...) {
    // Output that is no valid JSON makes parse throw and ends here too.
    return std::nullopt;
  }
}

}  // namespace platform::authenticode
