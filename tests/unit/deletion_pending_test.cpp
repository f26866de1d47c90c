/*
 * Tests a small JSON flag in the data folder that records a user name and the time a deletion was
 * requested. The tests write the flag by hand or through set_deletion_pending, then check both
 * what get_deletion_pending returns and whether the file is still there. These are separate
 * results: a flag with a usable name but an expired or unusable time is deleted, while one that
 * cannot be parsed or names no user reads as absent and stays. A missing data folder or home must
 * not make any operation fail.
 */
#include "core/deletion_pending.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os.h"
#include "support/test_env.h"
#include "util/wall_clock.h"

namespace {

namespace dp = core::deletion_pending;
using json = nlohmann::ordered_json;

class DeletionPending : public ::testing::Test {
 protected:
  std::filesystem::path flag() const { return home.data_dir() / "deletion_pending.json"; }
  void write_flag(const std::string& text) const { testsupport::write_file(flag(), text); }
  // Gives the stamp as JSON text. nlohmann writes a double with a decimal point or exponent, so
  // these stamps are floats; the integer stamp has a case of its own.
  static std::string at(double offset) {
    return json(util::wall_clock::now_seconds() + offset).dump();
  }

  // Built anew for each test, so no flag is left over from another one.
  testsupport::TempHome home;
};

TEST_F(DeletionPending, ReadsOnlyAValidFlagAndDeletesOnlyExpiredOnes) {
  struct Case {
    std::string file;
    bool pending;
    bool stays;
  };
  // The limit is 604800 s = 7 × 86400 s. The stamps are fixed when the table is built, so a flag
  // of exactly seven days has reached the limit by the time it is read, while the one 30 s younger
  // leaves room for a slow run.
  const Case cases[] = {
      {"{\"username\": \"ann\", \"at\": " + at(-10) + "}", true, true},
      {"{\"username\": \"ann\", \"at\": " + at(-604800 + 30) + "}", true, true},  // just under seven days
      {"{\"username\": \"ann\", \"at\": " + at(-604800) + "}", false, false},
      {"{\"username\": \"ann\", \"at\": " + at(-900000) + "}", false, false},
      {"{\"username\": \"ann\", \"at\": " + at(+5000) + "}", true, true},  // in the future: still valid
      {"{\"at\": " + at(-10) + ", \"username\": \"ann\", \"extra\": [1]}", true, true},
      {"{\"username\": \"ann\", \"at\": 1766000000}", false, false},  // an integer stamp, long expired
      {"{\"username\": \"ann\"}", false, false},  // earlier versions wrote no "at"
      {"{\"username\": \"ann\", \"at\": \"" + at(-10) + "\"}", false, false},
      {"{\"username\": \"ann\", \"at\": true}", false, false},
      {"{\"username\": \"ann\", \"at\": null}", false, false},
      {"{\"username\": \"\", \"at\": " + at(-10) + "}", false, true},
      {"{\"username\": 7, \"at\": " + at(-10) + "}", false, true},
      {"{\"username\": null, \"at\": " + at(-10) + "}", false, true},
      {"{\"at\": " + at(-10) + "}", false, true},
      {"[\"ann\"]", false, true},
      {"not json", false, true},
      {"{\"username\": \"ann\", \"at\": 1", false, true},  // truncated
      {"", false, true},
      {"\xEF\xBB\xBF{\"username\": \"ann\", \"at\": " + at(-10) + "}", false, true},  // a byte-order mark is no JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_flag(c.file);
    const auto result = dp::get_deletion_pending();
    ASSERT_EQ(result.has_value(), c.pending);
    if (result) {
      EXPECT_EQ(result->dump(), "{\"username\":\"ann\"}");  // never "at"
    }
    // Looked at only after the read, because get_deletion_pending itself does the deleting.
    EXPECT_EQ(std::filesystem::exists(flag()), c.stays);
  }
}

TEST_F(DeletionPending, SetWritesTheCompactAsciiFlagAndReplacesAnEarlierOne) {
  dp::set_deletion_pending("first");
  dp::set_deletion_pending("Zo\xc3\xab \xf0\x9f\x98\x80");
  const std::string text = testsupport::read_file(flag());
  const std::string prefix = "{\"username\": \"Zo\\u00eb \\ud83d\\ude00\", \"at\": ";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.back(), '}');  // no line break at the end
  const json stored = json::parse(text);
  EXPECT_TRUE(stored["at"].is_number_float());
  EXPECT_NEAR(stored["at"].get<double>(), util::wall_clock::now_seconds(), 60);
  const auto result = dp::get_deletion_pending();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["username"], "Zo\xc3\xab \xf0\x9f\x98\x80");
}

TEST_F(DeletionPending, AnUnusableUserNameIsWrittenButReadsAsNothingAndStays) {
  // The name is not checked on writing, only on reading, where these flags fare like the unusable
  // names in the table above.
  for (const json& name : {json(nullptr), json(12), json("")}) {
    SCOPED_TRACE(name.dump());
    dp::set_deletion_pending(name);
    EXPECT_EQ(json::parse(testsupport::read_file(flag()))["username"], name);
    EXPECT_FALSE(dp::get_deletion_pending().has_value());
    EXPECT_TRUE(std::filesystem::exists(flag()));
  }
}

TEST_F(DeletionPending, ClearRemovesTheFlagAndEveryOperationMakesTheDataFolder) {
  dp::set_deletion_pending("ann");
  dp::clear_deletion_pending();
  EXPECT_FALSE(std::filesystem::exists(flag()));
  dp::clear_deletion_pending();  // nothing to remove: still fine

  // Reading and clearing each have to create the folder themselves, so it is removed before both.
  std::filesystem::remove_all(home.data_dir());
  EXPECT_FALSE(dp::get_deletion_pending().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  std::filesystem::remove_all(home.data_dir());
  dp::clear_deletion_pending();
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
}

TEST_F(DeletionPending, AMissingHomeFolderFailsNothing) {
  // The data folder is made one level only, so nothing can be written below a missing home.
  const auto missing = home.path() / "gone" / "home";
  // The home folder is USERPROFILE on Windows.
  const bool windows = platform::os::current_os() == platform::os::Os::windows;
  testsupport::ScopedEnv env(windows ? "USERPROFILE" : "HOME", missing.string());
  // None of the three calls may throw: the write is lost quietly, and the flag then reads as
  // absent.
  dp::set_deletion_pending("ann");
  EXPECT_FALSE(dp::get_deletion_pending().has_value());
  dp::clear_deletion_pending();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
