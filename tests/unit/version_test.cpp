/*
 * Checks how the version line of a project file is read, rewritten and bumped, first by direct
 * calls and then through the command-line tool. The file tests write a small project file into a
 * temporary folder, act on it, and compare the returned text, the error or the bytes left on disk.
 * Expected file contents pass through on_disk, because a rewrite uses the system's line ends, and
 * error texts are collected by message_of. The last test also ties the application's VERSION file
 * to the source tree's project file.
 */
#include "version.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/env.h"
#include "platform/os.h"
#include "support/test_env.h"
#include "util/line_ends.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A rewritten project file is text: its lines end in CR LF on Windows.
std::string on_disk(const std::string& text) {
  return platform::os::current_os() == platform::os::Os::windows ? util::crlf_newlines(text) : text;
}

// Only InvalidValueError is turned into text; an exception of another type escapes and fails the
// test. The fixed text for a normal return makes a missing error show up as an ordinary mismatch.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::env::InvalidValueError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(VersionLine, ReadFindsExactlyOneTopLevelLine) {
  TempDir dir;
  const auto file = dir.path() / "project.toml";
  // Blanks and even line breaks may surround the equals sign, and the quoted value comes back
  // untrimmed, as " 2.0 " shows. Longer names that merely start with "version" are not counted.
  const std::pair<const char*, const char*> found[] = {
      {"[project]\nversion = \"1.4.2\"\n", "1.4.2"},
      {"version=\"1.4.2\" # release\n", "1.4.2"},
      {"version\n  =\n \" 2.0 \"\n", " 2.0 "},
      {"version = \"\"\n", ""},
      {"name = \"x\"\r\nversion = \"3.1.0\"\r\n", "3.1.0"},
      {"version_info = \"9\"\nversions = \"8\"\nversion = \"7\"\n", "7"},
  };
  for (const auto& [text, version] : found) {
    write_file(file, text);
    EXPECT_EQ(version::read(file), version) << text;
  }
  // Top-level means unindented, not outside a table: a line under [project] is accepted above, and
  // the one under [tool] here brings the count to 2. The indented and the capitalised line both
  // count as none.
  const std::pair<const char*, const char*> failing[] = {
      {"  version = \"1.0\"\nVersion = \"1.0\"\n", "0"},
      {"version = \"1.0\"\n[tool]\nversion = \"2.0\"\n", "2"},
      {"", "0"},
  };
  for (const auto& [text, count] : failing) {
    write_file(file, text);
    EXPECT_EQ(message_of([&] { version::read(file); }),
              std::string("expected exactly one top-level `version = \"...\"` line in project.toml, found ") + count);
  }
  EXPECT_THROW(version::read(dir.path() / "missing.toml"), std::filesystem::filesystem_error);
  // A folder at the path is a file-system error, not a file without a version line.
  std::filesystem::create_directories(dir.path() / "folder.toml");
  EXPECT_THROW(version::read(dir.path() / "folder.toml"), std::filesystem::filesystem_error);
  // Text that is not UTF-8 never reaches VERSION: reading and writing fail, the file stays.
  const std::string not_utf8 = "version = \"1.\xff\"\n";
  write_file(file, not_utf8);
  EXPECT_THROW(version::read(file), core::env::DecodingError);
  EXPECT_THROW(version::write("1.2", file), core::env::DecodingError);
  EXPECT_EQ(read_file(file), not_utf8);
}

TEST(VersionLine, WriteNormalisesTheLineAndKeepsTheRest) {
  TempDir dir;
  const auto file = dir.path() / "project.toml";
  // The uneven blanks around the equals sign become one on each side, while the trailing comment
  // and the neighbouring lines must survive.
  write_file(file, "[project]\nversion   =   \"1.4.2\" # keep me\nname = \"z\"\n");
  version::write("1.4.3", file);
  EXPECT_EQ(read_file(file), on_disk("[project]\nversion = \"1.4.3\" # keep me\nname = \"z\"\n"));
  // A file with CR LF line ends (a Windows checkout) gets the system's line ends, never CR CR LF.
  write_file(file, "[project]\r\nversion = \"1.4.2\"\r\nname = \"z\"\r\n");
  version::write("1.4.3", file);
  EXPECT_EQ(read_file(file), on_disk("[project]\nversion = \"1.4.3\"\nname = \"z\"\n"));
  // An ambiguous file must be refused before anything is written, so the bytes are compared
  // afterwards. The first 20 characters of the message are exactly "expected exactly one".
  const std::string two = "version = \"1\"\nversion = \"2\"\n";
  write_file(file, two);
  EXPECT_EQ(message_of([&] { version::write("3", file); }).substr(0, 20), "expected exactly one");
  EXPECT_EQ(read_file(file), two);
}

// Only the last part changes, and it is counted as a signed decimal: 9 becomes 10 without a carry
// into the middle part, 09 loses its zero, and -10 rises to -9. The error quotes just the part
// that failed, not the whole version.
TEST(VersionLine, BumpPatch) {
  EXPECT_EQ(version::bump_patch("1.4.2"), "1.4.3");
  EXPECT_EQ(version::bump_patch("1.4.9"), "1.4.10");
  EXPECT_EQ(version::bump_patch("1.4.09"), "1.4.10");
  // Decimal text of any width.
  EXPECT_EQ(version::bump_patch("1.4.999999999999999999"), "1.4.1000000000000000000");
  EXPECT_EQ(version::bump_patch("2.0.123456789012345678901234567890"), "2.0.123456789012345678901234567891");
  EXPECT_EQ(version::bump_patch("1.4.-1"), "1.4.0");
  EXPECT_EQ(version::bump_patch("1.4.-10"), "1.4.-9");
  EXPECT_EQ(message_of([] { version::bump_patch("1.4.2-rc1"); }), "not a decimal integer: '2-rc1'");
}

// Collects standard output only, in pieces of up to 255 characters. If the command cannot be
// started the result is empty, which the comparisons then report.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(VersionTool, PrintsBumpsAndSets) {
  TempDir dir;
  const auto file = dir.path() / "project.toml";
  write_file(file, "[project]\nversion = \"0.9.9\"\n");
  const std::string tool = (std::filesystem::path(ZENTU_BINARY_DIR) / "tools" / "zentu-version").string() +
                           " --project " + file.string();
  // These calls share one file, so their order matters: 0.9.9 is printed, bumped to 0.9.10, then
  // replaced by 2.0.0.
  EXPECT_EQ(run(tool), "0.9.9\n");
  EXPECT_EQ(run(tool + " bump"), "0.9.10\n");
  EXPECT_EQ(run(tool + " set 2.0.0"), "2.0.0\n");
  EXPECT_EQ(read_file(file), on_disk("[project]\nversion = \"2.0.0\"\n"));
  EXPECT_EQ(read_file(testsupport::app_dir() / "VERSION"), version::read(testsupport::source_dir() / "project.toml") + "\n");
}

}  // namespace
