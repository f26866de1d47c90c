// The command line built for CreateProcessW: which arguments are quoted and how backslashes and
// quotes are escaped, so that the started program's parser gives back the same vector.
#include <gtest/gtest.h>

#include "platform/windows_command_line.h"

namespace {

using platform::windows_command_line::join;

TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitOrStrip) {
  const struct {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      // Backslashes are literal unless a quote follows them, the closing one included.
      {"C:\\dir\\", "C:\\dir\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
      {"caf\xC3\xA9 cr\xC3\xA8me", "\"caf\xC3\xA9 cr\xC3\xA8me\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(join({"prog", c.arg}), "prog " + c.quoted);
  }
}

TEST(WindowsCommandLine, ArgumentsAreJoinedBySingleBlanks) {
  EXPECT_EQ(join({}), "");
  EXPECT_EQ(join({"C:\\Program Files\\Zentu\\setup.exe", "/SILENT", "/NORESTART"}),
            "\"C:\\Program Files\\Zentu\\setup.exe\" /SILENT /NORESTART");
  EXPECT_EQ(join({"a", "", "b"}), "a \"\" b");
}

}  // namespace
