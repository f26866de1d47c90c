/*
 * Exercises file opening, reading, writing, appending, truncation, locked-down permissions,
 * deletion and replacement against the real file system, in a temporary folder held by the
 * fixture. File::open, read, read_at and size report failure through the error_code handed to
 * them, whereas write_all, sync, truncate and close return a value that is false on success, hence
 * the many EXPECT_FALSE lines around calls that must work. Inner scopes end a File's life before
 * its path is read back or opened again. ASSERT guards the steps that later checks depend on.
 */
#include "util/file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os.h"
#include "support/test_env.h"
#include "util/file_bytes.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using platform::os::Os;
using util::File;
using util::OpenOptions;

bool on_linux() { return platform::os::current_os() == Os::linux_os; }

// A FIFO at `path`; false where the system has none in its folders.
bool make_fifo([[maybe_unused]] const fs::path& path) {
#ifdef _WIN32
  // The caller takes false as "skip this case", so a system without FIFOs in its folders still
  // runs the other cases.
  return false;
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// Reads from the file's current position, so the caller gets the whole content only from a freshly
// opened file. A count of zero ends the loop, and the check after it tells the end of the file
// from a failed read.
std::string read_all(File& file) {
  std::string out;
  char buf[7];  // small: several reads per file
  std::error_code error;
  while (const std::size_t n = file.read(buf, sizeof buf, error)) out.append(buf, n);
  EXPECT_FALSE(error) << error.message();
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test has its own dir_ and may
// reuse short names such as "log" without meeting another test's files.
class FileTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  testsupport::TempDir dir_;
};

// The explicit length 9 is needed because of the embedded NUL: built from the literal alone, the
// string would end after seven characters and the last two bytes would go untested.
TEST_F(FileTest, BytesPassUnchangedBothWays) {
  // Line ends and the byte that ends text in the C runtime's text mode stay as they are.
  const std::string bytes = std::string("a\r\nb\n\r\x1a\0z", 9);
  std::error_code error;
  {
    File out = File::open(at("b"), {.write = true, .create = true, .truncate = true}, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_FALSE(out.write_all(bytes));
    EXPECT_FALSE(out.sync());
    EXPECT_FALSE(out.close());
    EXPECT_FALSE(out.is_open());
  }
  File in = File::open(at("b"), {.read = true}, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(in.size(error), bytes.size());
  EXPECT_EQ(read_all(in), bytes);
}

// Without truncate, writing starts at offset 0 and leaves the rest in place: "new" covers the
// three bytes of "old", giving "new content". With truncate the old eleven bytes go first, so "x"
// is all that remains.
TEST_F(FileTest, TruncateEmptiesAndCreateOnlyKeeps) {
  testsupport::write_file(at("t"), "old content");
  std::error_code error;
  {
    File keep = File::open(at("t"), {.write = true, .create = true}, error);
    ASSERT_FALSE(error);
    ASSERT_FALSE(keep.write_all("new"));
  }
  EXPECT_EQ(testsupport::read_file(at("t")), "new content");
  {
    File empty = File::open(at("t"), {.write = true, .truncate = true}, error);
    ASSERT_FALSE(error);
    ASSERT_FALSE(empty.write_all("x"));
  }
  EXPECT_EQ(testsupport::read_file(at("t")), "x");
}

TEST_F(FileTest, MissingFileIsTheSystemsNotFound) {
  std::error_code error;
  // regular_only is set to show that the check on the kind of file does not hide the plain "not
  // found" error.
  const File file = File::open(at("gone"), {.read = true, .regular_only = true}, error);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory) << error.message();
  // The "[Errno N]" texts name the C library's number on every system.
  EXPECT_EQ(util::errno_value(error), ENOENT);
}

// Opening a FIFO for reading normally blocks until a writer appears, so the opens run inside
// returns_despite_fifo, whose result tells whether they came back.
TEST_F(FileTest, RegularOnlyRefusesOtherKindsWithoutWaiting) {
  fs::create_directory(at("folder"));
  struct Case {
    fs::path path;
    bool available;
  };
  // The FIFO must stay third, since the assertion below picks it by index. It is created while
  // this list is being built.
  const std::vector<Case> cases = {
      {at("folder"), true},
      {on_linux() ? fs::path("/dev/null") : fs::path("NUL"), true},
      {at("fifo"), make_fifo(at("fifo"))},
  };
  // Makes a failed mkfifo an error outside Windows; otherwise the loop would skip the FIFO case
  // unnoticed.
  ASSERT_EQ(cases[2].available, platform::os::current_os() != Os::windows);
  const OpenOptions reads{.read = true, .regular_only = true};
  const OpenOptions appends{.append = true, .create = true, .regular_only = true};
  for (const auto& c : cases) {
    if (!c.available) continue;
    std::error_code read_error, append_error;
    bool hashed = false;
    const bool returned = testsupport::returns_despite_fifo(c.path, [&] {
      (void)File::open(c.path, reads, read_error);
      (void)File::open(c.path, appends, append_error);
      try {
        (void)util::sha256::hex_of_file(c.path, util::sha256::PIECE);
        // Reached only if hashing returned normally, so the flag stays false when hex_of_file
        // throws, as it must for these paths.
        hashed = true;
      } catch (const std::system_error&) {
      }
    });
    EXPECT_FALSE(hashed) << c.path;
    EXPECT_TRUE(returned) << c.path;
    EXPECT_EQ(read_error, util::FileError::not_regular) << c.path << ": " << read_error.message();
    // For writing, the system may refuse first (a folder, a FIFO without a reader).
    EXPECT_TRUE(append_error) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(at("folder")));
  // The same read options must still accept an ordinary file, which shows that the refusals above
  // came from the kind of file.
  testsupport::write_file(at("plain"), "p");
  std::error_code error;
  File plain = File::open(at("plain"), reads, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(read_all(plain), "p");
}

TEST_F(FileTest, NoFollowRefusesALinkAndLeavesItsTarget) {
  if (!on_linux()) GTEST_SKIP() << "links are made by the test only on Linux";
  testsupport::write_file(at("target"), "kept");
  fs::create_symlink(at("target"), at("link"));
  // The second set would empty the target if the link were followed, and the third could open it
  // for appending, so the target's content is compared after the loop.
  const OpenOptions opens[] = {
      {.read = true, .follow_links = false},
      {.write = true, .create = true, .truncate = true, .follow_links = false},
      {.append = true, .create = true, .follow_links = false, .regular_only = true},
  };
  for (const auto& options : opens) {
    std::error_code error;
    const File file = File::open(at("link"), options, error);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels) << error.message();
  }
  EXPECT_EQ(testsupport::read_file(at("target")), "kept");
  std::error_code error;
  // Leaving follow_links out follows the link, so the link itself works and only the option caused
  // the refusals.
  File followed = File::open(at("link"), {.read = true}, error);
  ASSERT_FALSE(error);
  EXPECT_EQ(read_all(followed), "kept");
}

TEST_F(FileTest, OwnerOnlyFilesAreNotOpenToOthers) {
  if (!on_linux()) GTEST_SKIP() << "Windows keeps the profile's folders to their user";
  // Masks the result to the rwx bits for owner, group and others, so that special bits such as
  // set-user-ID do not enter the comparison.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  std::error_code error;
  (void)File::open(at("new"), {.write = true, .create = true, .owner_only = true}, error);
  ASSERT_FALSE(error);
  EXPECT_EQ(mode(at("new")), fs::perms::owner_read | fs::perms::owner_write);
  testsupport::write_file(at("shared"), "s");
  fs::permissions(at("shared"), fs::perms::all);
  // owner_only shapes the mode of a file being created. For one that already exists,
  // restrict_to_owner has to be called on the open file, which here takes it from 0777 to 0600.
  File file = File::open(at("shared"), {.write = true, .owner_only = true}, error);
  ASSERT_FALSE(error);
  EXPECT_EQ(mode(at("shared")), fs::perms::all);  // an existing file keeps its mode on open
  EXPECT_FALSE(file.restrict_to_owner());
  EXPECT_EQ(mode(at("shared")), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileTest, ExclusiveCreateFailsOnAnythingThere) {
  // truncate is included on purpose: the refused second open must fail before it empties the file,
  // so "first" has to survive.
  const OpenOptions exclusive{.write = true, .create = true, .exclusive = true, .truncate = true};
  std::error_code error;
  {
    File first = File::open(at("x"), exclusive, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_FALSE(first.write_all("first"));
  }
  const File second = File::open(at("x"), exclusive, error);
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(error, std::errc::file_exists) << error.message();
  EXPECT_EQ(testsupport::read_file(at("x")), "first");
  if (on_linux()) {
    // A dangling link counts as taken: nothing is created where it points.
    fs::create_symlink(at("nowhere"), at("dangling"));
    (void)File::open(at("dangling"), exclusive, error);
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_FALSE(fs::exists(at("nowhere")));
  }
}

TEST_F(FileTest, AppendsLandAtTheEndAmidOtherAppenders) {
  testsupport::write_file(at("log"), "earlier\n");
  const OpenOptions appends{.append = true, .create = true, .regular_only = true};
  std::error_code error;
  File a = File::open(at("log"), appends, error);
  ASSERT_FALSE(error) << error.message();
  File b = File::open(at("log"), appends, error);
  ASSERT_FALSE(error) << error.message();
  // The interleaving matters. "earlier\n" is 8 bytes, so a1 fills 8 to 10 and b1 fills 11 to 13.
  // If a kept its own offset, its second write would start at 11 and overwrite b1; a true append
  // starts at 14.
  ASSERT_FALSE(a.write_all("a1\n"));
  ASSERT_FALSE(b.write_all("b1\n"));
  ASSERT_FALSE(a.write_all("a2\n"));
  EXPECT_FALSE(a.close());
  EXPECT_FALSE(b.close());
  EXPECT_EQ(testsupport::read_file(at("log")), "earlier\na1\nb1\na2\n");
}

// A write that failed part-way is taken back on the same append-only file, and the next append
// lands at the new end.
TEST_F(FileTest, AnAppendOnlyFileIsCutBackAndAppendsGoOnFromThere) {
  testsupport::write_file(at("log"), "earlier\n");
  std::error_code error;
  File log = File::open(at("log"), {.append = true, .create = true, .regular_only = true}, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(log.write_all("cut li"));
  // 8 is the length of "earlier\n"; the six bytes of "cut li" had brought the file to 14. The next
  // write must start at 8, because one at the old offset 14 would leave a gap of six zero bytes.
  EXPECT_FALSE(log.truncate(8));
  EXPECT_EQ(log.size(error), 8u);
  ASSERT_FALSE(log.write_all("whole\n"));
  EXPECT_FALSE(log.close());
  EXPECT_EQ(testsupport::read_file(at("log")), "earlier\nwhole\n");
}

TEST_F(FileTest, ReadAtReadsAnyPlaceAndStopsAtTheEnd) {
  std::string bytes;
  // The low byte of i * 7 repeats only every 256 bytes, so a read from a slightly wrong offset
  // gives different bytes and is noticed.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7);
  testsupport::write_file(at("r"), bytes);
  std::error_code error;
  File file = File::open(at("r"), {.read = true, .sequential = true}, error);
  ASSERT_FALSE(error);
  struct Case {
    std::uint64_t offset;
    std::size_t n;
    std::size_t expected;
  };
  // The offsets jump backwards as well as forwards, so a result cannot depend on the previous
  // read. At 4990 only 10 of the 100 bytes asked for exist; at or past 5000 the count is 0 and
  // that is no error.
  const Case cases[] = {{4000, 100, 100}, {0, 10, 10}, {4990, 100, 10}, {5000, 10, 0}, {1u << 20, 10, 0}};
  for (const auto& c : cases) {
    std::string buf(c.n, '?');
    const std::size_t got = file.read_at(c.offset, buf.data(), c.n, error);
    EXPECT_FALSE(error) << error.message();
    ASSERT_EQ(got, c.expected) << c.offset;
    // The offset is clamped because substr throws when it starts beyond the string's size.
    // Starting exactly at 5000 is allowed and gives an empty string.
    EXPECT_EQ(buf.substr(0, got), bytes.substr(static_cast<std::size_t>(std::min<std::uint64_t>(c.offset, 5000)), got));
  }
}

TEST_F(FileTest, AnOpenFileCanBeDeletedAndItsFolderMadeAgain) {
  std::error_code error;
  File open = File::open(at("busy"), {.write = true, .create = true}, error);
  ASSERT_FALSE(error);
  // Other processes remove files this one holds open (and it theirs), as on POSIX systems.
  EXPECT_FALSE(util::remove_file(at("busy")));
  // Existence is checked only after the close, since on Windows a deleted file's name can remain
  // until its last handle is closed.
  EXPECT_FALSE(open.close());
  EXPECT_FALSE(fs::exists(at("busy")));
  EXPECT_EQ(util::remove_file(at("busy")), std::errc::no_such_file_or_directory);

  EXPECT_FALSE(util::create_private_folder(at("own")));
  EXPECT_TRUE(fs::is_directory(at("own")));
  EXPECT_EQ(util::create_private_folder(at("own")), std::errc::file_exists);
  EXPECT_TRUE(util::can_write_in(at("own")));
  // Both calls pass the same prefix, so the function itself has to find a free name for the second
  // folder.
  const auto first = util::create_unique_folder(at("own"), "pre-", error);
  ASSERT_FALSE(error) << error.message();
  const auto second = util::create_unique_folder(at("own"), "pre-", error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_NE(first, second);
  for (const auto& made : {first, second}) {
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(made.parent_path(), at("own"));
    EXPECT_EQ(made.filename().string().rfind("pre-", 0), 0u) << made;
  }
  // The write check leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("own")), fs::directory_iterator()), 2);
  if (on_linux()) {
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// A replaced file is whole at every moment: the new bytes once it succeeded, the old entry
// untouched when it failed, and no temporary file left either way.
TEST_F(FileTest, ReplaceSwapsInWholeFilesAndLeavesNothingBehind) {
  // The old content is far longer than the new, so any leftover tail would show up in the
  // comparison.
  util::file_bytes::write(at("log"), std::string(5000, 'x'));
  util::file_bytes::replace(at("log"), "new");
  EXPECT_EQ(util::file_bytes::read(at("log")), "new");
  util::file_bytes::replace(at("fresh"), "");
  EXPECT_EQ(util::file_bytes::read(at("fresh")), "");

  // The nested folder gives the target some content, so the check after the throw shows that the
  // failed replace removed nothing.
  fs::create_directories(at("folder") / "inside");
  EXPECT_THROW(util::file_bytes::replace(at("folder"), "bytes"), std::system_error);
  EXPECT_TRUE(fs::is_directory(at("folder") / "inside"));
  EXPECT_THROW(util::file_bytes::replace(at("missing") / "log", "bytes"), std::system_error);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no specified order, so the names are sorted first. The
  // exact list also proves that the failed write under "missing" did not create that folder.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "fresh", "log"}));
}

}  // namespace
