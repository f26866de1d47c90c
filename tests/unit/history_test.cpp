/*
 * Drives the upload history through its load, save, record and clear calls and compares the
 * resulting file byte for byte. Tests run against a temporary home folder, where they plant or
 * remove the file directly and then see what the calls make of it. Expected text is written with
 * plain line feeds and passed through on_disk, which adapts the line ends to the platform.
 */
#include "core/history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os.h"
#include "support/test_env.h"
#include "util/line_ends.h"

namespace {

namespace h = core::history;
using json = nlohmann::ordered_json;

bool on_windows() { return platform::os::current_os() == platform::os::Os::windows; }

// The history is a text file: its lines end in CR LF on Windows.
std::string on_disk(const std::string& text) { return on_windows() ? util::crlf_newlines(text) : text; }

// GoogleTest builds a new fixture object for each test, so each has its own TempHome and no
// history carries over.
class History : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.data_dir() / "upload_history.json"; }
  testsupport::TempHome home;
};

TEST_F(History, WithoutAFileTheHistoryIsEmptyAndClearMakesTheDataFolder) {
  EXPECT_EQ(h::load_history(), json::array());
  // With the folder gone, clear_history has to create it again, yet must leave no history file
  // behind.
  std::filesystem::remove_all(home.data_dir());
  h::clear_history();
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(History, AnUnusableFileReadsEmptyAndTheNextRecordStartsAfresh) {
  // A byte-order mark is not JSON, so even a valid array behind one reads as no history.
  for (const char* text : {"", "[{\"a\": 1},", "not json", "{\"a\": 1}", "\"text\"", "42", "null",
                           "\xEF\xBB\xBF[{\"name\": \"old.mp4\"}]"}) {
    SCOPED_TRACE(text);
    testsupport::write_file(file(), text);
    EXPECT_EQ(h::load_history(), json::array());
    // Recording onto unusable content replaces it: the file then holds a one-element array with
    // just the new record, and nothing is salvaged from the old text.
    h::record_upload(json{{"name", "a.mp4"}});
    EXPECT_EQ(testsupport::read_file(file()), on_disk("[\n  {\n    \"name\": \"a.mp4\"\n  }\n]"));
  }
}

TEST_F(History, RecordsAreKeptAsGivenInTheIndentedAsciiForm) {
  h::record_upload(json{{"name", "clip \xc3\xa9\xf0\x9f\x98\x80.mp4"}, {"size", 1024}, {"ok", true}});
  h::record_upload("just text");
  h::record_upload(2.5);
  h::record_upload(json::array({1, json::object(), json::array()}));
  h::record_upload(nullptr);
  h::record_upload(json{{"z", 1}, {"a", {{"nested", json::array({"x"})}}}, {"empty", json::object()}});
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"name\": \"clip \\u00e9\\ud83d\\ude00.mp4\",\n"
      "    \"size\": 1024,\n"
      "    \"ok\": true\n"
      "  },\n"
      "  \"just text\",\n"
      "  2.5,\n"
      "  [\n"
      "    1,\n"
      "    {},\n"
      "    []\n"
      "  ],\n"
      "  null,\n"
      "  {\n"
      "    \"z\": 1,\n"
      "    \"a\": {\n"
      "      \"nested\": [\n"
      "        \"x\"\n"
      "      ]\n"
      "    },\n"
      "    \"empty\": {}\n"
      "  }\n"
      "]";
  EXPECT_EQ(testsupport::read_file(file()), on_disk(expected));
  const json loaded = h::load_history();
  ASSERT_EQ(loaded.size(), 6u);
  EXPECT_EQ(loaded[0]["name"], "clip \xc3\xa9\xf0\x9f\x98\x80.mp4");
  EXPECT_EQ(loaded[5].dump(), "{\"z\":1,\"a\":{\"nested\":[\"x\"]},\"empty\":{}}");  // order kept

  h::save_history(json::array());
  // An empty array is written without a line break, so these bytes are the same on Windows and
  // need no on_disk.
  EXPECT_EQ(testsupport::read_file(file()), "[]");
  h::clear_history();
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(History, NumbersReadBackToTheSameValue) {
  // The long integer exceeds 2^53, so a detour through double would change its digits. Negative
  // zero compares equal to zero, so only the text comparison below proves that its sign is kept.
  const json values = json::array({0.1, 1.0, 1e-05, 1.5e16, -0.0, 123456789012345678, 3.141592653589793});
  h::save_history(values);
  EXPECT_EQ(testsupport::read_file(file()),
            on_disk("[\n  0.1,\n  1.0,\n  1e-05,\n  1.5e+16,\n  -0.0,\n  123456789012345678,\n  3.141592653589793\n]"));
  EXPECT_EQ(h::load_history(), values);
}

TEST_F(History, AMissingHomeFolderReadsEmptyAndStoresNothing) {
  const auto missing = home.path() / "gone";
  // The home variable now names a folder that was never created; record_upload must neither throw
  // nor create it.
  testsupport::ScopedEnv env(on_windows() ? "USERPROFILE" : "HOME", missing.string());
  h::record_upload(json{{"name", "a"}});
  EXPECT_EQ(h::load_history(), json::array());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
