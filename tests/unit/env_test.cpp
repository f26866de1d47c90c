/*
 * Checks how the build environment is chosen: a non-blank BUILD_ENV file decides first, then the
 * CORVAZ_ENV variable, then "dev". The fixture records a program path inside a temp folder, so
 * current_env() reads the file that stamp() writes there, while ScopedEnv sets the variable for
 * one scope. The last tests call the folder search and the file lookup directly to pin their
 * order.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/program_location.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// Points the start path into a temp folder, so that folder is the first place BUILD_ENV is read.
class EnvTest : public ::testing::Test {
 protected:
  // The program file itself is never created; only its parent folder matters.
  void SetUp() override { util::record_program_path((start_.path() / "zentu-desktop").string()); }
  // The recorded path is shared state, so it is cleared before the temp folder goes away.
  void TearDown() override { util::record_program_path(""); }
  void stamp(const std::string& content) { write_file(start_.path() / "BUILD_ENV", content); }

  TempDir start_;
};

TEST_F(EnvTest, ResolutionOrder) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> var;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "dev"},
      {std::nullopt, "   ", "dev"},
      {std::nullopt, "", "dev"},
      {std::nullopt, " stage ", "stage"},
      {"prod\n", std::nullopt, "prod"},
      {"prod\r\n", "stage", "prod"},
      {" \n\t", "stage", "stage"},
      {"", "prod", "prod"},
  };
  for (const auto& c : cases) {
    // Removes the previous row's file; otherwise a row without a file would read the old value.
    // Removing a missing file is no error.
    std::filesystem::remove(start_.path() / "BUILD_ENV");
    if (c.file) stamp(*c.file);
    ScopedEnv var("CORVAZ_ENV", c.var);
    EXPECT_EQ(core::env::current_env(), c.expected) << c.file.value_or("<no file>") << " / " << c.var.value_or("<unset>");
  }
}

TEST_F(EnvTest, InvalidValuesFailWithTheirSource) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> var;
    const char* message;
  };
  // Matching is case-sensitive, and "Prod" fails even though the variable holds a valid value. The
  // messages quote a value in single quotes, or in double quotes if it contains an apostrophe, and
  // show a byte order mark as an escape.
  const Case cases[] = {
      {"Prod", "prod", "the bundled BUILD_ENV file is 'Prod', expected one of dev/stage/prod"},
      {"\xef\xbb\xbfprod", std::nullopt, "the bundled BUILD_ENV file is '\\ufeffprod', expected one of dev/stage/prod"},
      {std::nullopt, "production", "CORVAZ_ENV is 'production', expected one of dev/stage/prod"},
      {std::nullopt, "it's", "CORVAZ_ENV is \"it's\", expected one of dev/stage/prod"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(start_.path() / "BUILD_ENV");
    if (c.file) stamp(*c.file);
    ScopedEnv var("CORVAZ_ENV", c.var);
    try {
      core::env::current_env();
      // Reached only when nothing was thrown.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const core::env::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(EnvTest, UndecodableFileFailsInsteadOfFallingBack) {
  // 0xff is never valid UTF-8. The variable is valid, so falling back to it would return "stage"
  // without an error.
  stamp("pr\xffod");
  ScopedEnv var("CORVAZ_ENV", "stage");
  EXPECT_THROW(core::env::current_env(), core::env::DecodingError);
}

TEST_F(EnvTest, UnreadableEntriesAreSkippedAndTheFirstFolderWins) {
  TempDir second;
  TempDir third;
  std::filesystem::create_directory(start_.path() / "BUILD_ENV");  // a folder of that name
  write_file(second.path() / "BUILD_ENV", "stage\n");
  write_file(third.path() / "BUILD_ENV", "prod\n");
  EXPECT_EQ(core::env::_bundled_env({start_.path(), second.path(), third.path()}), "stage");
  EXPECT_EQ(core::env::_bundled_env({third.path(), second.path()}), "prod");
  // With no readable file in any folder the result is empty, not an error.
  EXPECT_EQ(core::env::_bundled_env({start_.path()}), std::nullopt);
}

TEST_F(EnvTest, SearchDirsStartWithTheStartPathFolder) {
  const auto dirs = core::env::_search_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], std::filesystem::canonical(start_.path()));
  EXPECT_EQ(dirs[1], util::executable_dir());
}

}  // namespace
