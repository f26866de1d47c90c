/*
 * Builds the command line in one string, quoting an argument only where the parser would otherwise
 * split or lose it.
 */
#include "platform/windows_command_line.h"

namespace platform::windows_command_line {
namespace {

bool needs_quotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

void append_quoted(std::string& out, const std::string& arg) {
  if (!needs_quotes(arg)) {
    out += arg;
    return;
  }
  out += '"';
  // Length of the current backslash run, held back until the next character shows whether it needs
  // doubling.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes mean themselves unless a quote follows them; then each one needs escaping too.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so a trailing run is doubled: one backslash at the end becomes two.
  out.append(2 * backslashes, '\\');
  out += '"';
}

}  // namespace

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    append_quoted(out, argv[i]);
  }
  return out;
}

}  // namespace platform::windows_command_line
