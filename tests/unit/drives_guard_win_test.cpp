// The path guard and its file-system primitives on a real Windows volume (under Wine in the
// cross-build): "/" and letter case as the page may spell them, "..", reparse points below the
// root, and the guarded removal. Skipped on other systems.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/storage/drives.h"
#include "platform/os.h"
#include "support/test_env.h"

namespace {

using core::storage::drives::_is_link_like;
using core::storage::drives::safe_external_path;
namespace fs = std::filesystem;
namespace sfs = core::storage::fs;

std::string utf8(const fs::path& p) {
  const auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

// A folder link at `link` leading to the folder `target`. Windows makes a junction (it needs no
// privilege); Wine cannot make links itself, so there the link is made on the Unix side with
// ln(1), which Wine starts as a Unix process and shows as a reparse point.
class FolderLink {
 public:
  FolderLink(const std::string& link, const std::string& target) : link_(link) {
#ifdef _WIN32
    if (const auto unix_name = wine_unix_name()) {
      const auto unix_link = unix_name(link), unix_target = unix_name(target);
      run_unix({"/bin/ln", "-s", unix_target, unix_link});
    } else {
      run_cmd("mklink /J \"" + link + "\" \"" + target + "\"");
    }
#else
    (void)target;
#endif
  }
  ~FolderLink() {
#ifdef _WIN32
    // Removed before the temporary folder, so that its cleanup never walks through the link.
    if (const auto unix_name = wine_unix_name()) {
      run_unix({"/bin/rm", "-f", unix_name(link_)});
    } else {
      const auto wide = fs::u8path(link_).wstring();
      ::RemoveDirectoryW(wide.c_str());
    }
#endif
  }
  FolderLink(const FolderLink&) = delete;
  FolderLink& operator=(const FolderLink&) = delete;

  // The link shows as one: the reparse-point attribute on the entry itself.
  bool made() const {
#ifdef _WIN32
    const auto wide = fs::u8path(link_).wstring();
    const DWORD a = ::GetFileAttributesW(wide.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    return false;
#endif
  }

 private:
#ifdef _WIN32
  using UnixName = std::function<std::string(const std::string&)>;
  // Wine's own export that names a Windows path's Unix file; absent on Windows.
  static UnixName wine_unix_name() {
    using Fn = char*(CDECL*)(const wchar_t*);
    const auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (fn == nullptr) return {};
    return [fn](const std::string& path) {
      const auto wide = fs::u8path(path).wstring();
      char* name = fn(wide.c_str());
      if (name == nullptr) return std::string();
      std::string out(name);
      ::HeapFree(::GetProcessHeap(), 0, name);
      return out;
    };
  }
  static std::wstring quoted(const std::string& word) { return L"\"" + fs::u8path(word).wstring() + L"\""; }
  // Wine starts a Unix program without a process handle to wait on, so the caller waits for
  // the program's effect instead.
  void run_unix(const std::vector<std::string>& argv) {
    using ToDos = wchar_t*(CDECL*)(const char*);
    const auto to_dos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    ASSERT_NE(to_dos, nullptr);
    wchar_t* program = to_dos(argv[0].c_str());
    ASSERT_NE(program, nullptr);
    std::wstring line;
    for (const auto& word : argv) line += (line.empty() ? L"" : L" ") + quoted(word);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const bool started = ::CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ::HeapFree(::GetProcessHeap(), 0, program);
    ASSERT_TRUE(started) << "cannot start " << argv[0];
    if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
    if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
    const bool creating = argv[0] == "/bin/ln";
    for (int i = 0; i < 100 && made() != creating; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void run_cmd(const std::string& command) {
    std::wstring line = L"cmd.exe /c " + fs::u8path(command).wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si, &pi));
    ::WaitForSingleObject(pi.hProcess, 30000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
#endif
  std::string link_;
};

class WindowsGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::os::current_os() != platform::os::Os::windows) GTEST_SKIP() << "Windows file-system rules";
    outer_ = utf8(tmp_.path());
    drive_ = outer_ + "\\Drive";
    fs::create_directories(fs::u8path(drive_ + "\\TeslaCam\\RecentClips"));
    fs::create_directories(fs::u8path(outer_ + "\\Other\\Deep"));
    write(drive_ + "\\TeslaCam\\RecentClips\\Clip.mp4");
    write(outer_ + "\\Other\\Secret.mp4");
    jump_.emplace(drive_ + "\\TeslaCam\\Jump", drive_ + "\\TeslaCam\\RecentClips");
    out_.emplace(drive_ + "\\Out", outer_ + "\\Other\\Deep");
    ASSERT_TRUE(jump_->made() && out_->made()) << "no folder link could be made below " << drive_;
    const auto root = safe_external_path(drive_, {drive_});
    ASSERT_TRUE(root.has_value());
    root_ = *root;
  }
  void TearDown() override {
    jump_.reset();
    out_.reset();
  }
  static void write(const std::string& path) { std::ofstream(fs::u8path(path), std::ios::binary) << "clip"; }
  std::optional<std::string> guard(const std::string& path, bool regular_file = false) {
    return safe_external_path(path, {drive_}, regular_file);
  }

  testsupport::TempDir tmp_;
  std::string outer_, drive_;
  std::string root_;  // the drive as the system resolves it
  std::optional<FolderLink> jump_, out_;
};

TEST_F(WindowsGuardTest, RootResolvesToAPlainDrivePath) {
  ASSERT_GE(root_.size(), 3u);
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(root_[0])) && root_[1] == ':' && root_[2] == '\\') << root_;
  EXPECT_EQ(root_.find('/'), std::string::npos) << root_;
  EXPECT_EQ(root_.substr(root_.size() - 6), "\\Drive");
}

TEST_F(WindowsGuardTest, AdmitsSpellingsOfThePageInStoredCase) {
  const std::string clip = root_ + "\\TeslaCam\\RecentClips\\Clip.mp4";
  std::string slashed = drive_;
  for (auto& c : slashed) {
    if (c == '\\') c = '/';
  }
  struct Case {
    std::string path;
    bool regular_file;
    std::string expected;
  } cases[] = {
      {drive_ + "\\TeslaCam\\RecentClips\\Clip.mp4", true, clip},
      {slashed + "/TeslaCam/RecentClips/Clip.mp4", true, clip},
      {drive_ + "\\TESLACAM\\recentclips\\cLIP.MP4", true, clip},
      {sfs::lower(drive_) + "\\teslacam\\recentclips\\clip.mp4", true, clip},
      {drive_ + "\\TeslaCam\\..\\teslacam\\", false, root_ + "\\TeslaCam"},
      {drive_ + "\\\\TeslaCam\\.\\RecentClips", false, root_ + "\\TeslaCam\\RecentClips"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard(c.path, c.regular_file), c.expected) << c.path;
  }
  // A root spelt in another case and with "/" admits the same.
  EXPECT_EQ(safe_external_path(clip, {sfs::upper(slashed)}, true), clip);
}

TEST_F(WindowsGuardTest, RefusesEscapesReparsePointsAndWrongKinds) {
  struct Case {
    std::string path;
    bool regular_file;
  } cases[] = {
      {drive_, true},
      {drive_ + "\\TeslaCam", true},
      {drive_ + "\\missing.mp4", false},
      // ".." out of the drive, as written and once resolved
      {drive_ + "\\..\\Other\\Secret.mp4", true},
      {drive_ + "\\TeslaCam\\..\\..\\Other\\Secret.mp4", true},
      // a reparse point inside the drive, itself, below it, and stepped through with ".."
      {drive_ + "\\TeslaCam\\Jump", false},
      {drive_ + "\\TeslaCam\\Jump\\Clip.mp4", true},
      {drive_ + "\\TESLACAM\\jump\\clip.mp4", true},
      {drive_ + "\\TeslaCam\\Jump\\..\\RecentClips\\Clip.mp4", true},
      // a reparse point out of the drive, and what ".." after it really reaches
      {drive_ + "\\Out", false},
      {drive_ + "\\Out\\..\\Secret.mp4", true},
      // outside the root, wildcards, and a device name
      {outer_ + "\\Other\\Secret.mp4", true},
      {drive_ + "\\TeslaCam\\RecentClips\\*.mp4", true},
      {drive_ + "\\TeslaCam\\RecentClips\\NUL", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard(c.path, c.regular_file), std::nullopt) << c.path << " regular_file=" << c.regular_file;
  }
  EXPECT_TRUE(_is_link_like(drive_ + "\\TeslaCam\\Jump"));
  EXPECT_TRUE(_is_link_like(drive_ + "\\missing"));
  EXPECT_FALSE(_is_link_like(drive_ + "\\TeslaCam"));
  EXPECT_FALSE(_is_link_like(drive_ + "\\TeslaCam\\RecentClips\\Clip.mp4"));
}

TEST_F(WindowsGuardTest, StrictResolutionStepsUpFromWhereLinksLead) {
  // The system would fold "Out\.." away by the text; the real folder above Out's target is Other.
  EXPECT_EQ(sfs::resolve_strict(drive_ + "\\Out\\..\\Secret.mp4"), sfs::resolve_strict(outer_ + "\\Other\\Secret.mp4"));
  EXPECT_EQ(sfs::resolve_strict(drive_ + "\\Out"), sfs::resolve_strict(outer_ + "\\Other\\Deep"));
  // Every name must exist, even one that a ".." steps back over.
  EXPECT_EQ(sfs::resolve_strict(drive_ + "\\missing\\..\\TeslaCam"), std::nullopt);
  EXPECT_EQ(sfs::resolve_strict(drive_ + "\\TeslaCam\\RecentClips\\Clip.mp4\\..\\Clip.mp4"), std::nullopt);
}

TEST_F(WindowsGuardTest, ListingTellsReparsePointsFromFolders) {
  const auto entries = sfs::list_dir(drive_ + "\\TeslaCam");
  ASSERT_TRUE(entries.has_value());
  std::map<std::string, sfs::Entry> by_name;
  for (const auto& e : *entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_TRUE(by_name["RecentClips"].is_dir && by_name["RecentClips"].leads_to_dir);
  EXPECT_FALSE(by_name["RecentClips"].is_symlink);
  EXPECT_TRUE(by_name["Jump"].is_symlink && by_name["Jump"].leads_to_dir);
  EXPECT_FALSE(by_name["Jump"].is_dir);

  const auto own = sfs::stat(drive_ + "\\TeslaCam\\Jump", false);
  const auto followed = sfs::stat(drive_ + "\\TeslaCam\\Jump", true);
  ASSERT_TRUE(own && followed);
  EXPECT_TRUE(own->is_symlink && !own->is_dir);
  EXPECT_TRUE(followed->is_dir && !followed->is_symlink);
  const auto clip = sfs::stat(drive_ + "\\TeslaCam\\RecentClips\\Clip.mp4", true);
  ASSERT_TRUE(clip.has_value());
  EXPECT_TRUE(clip->is_regular);
  EXPECT_EQ(clip->size, 4u);
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(clip->mtime_sec);
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));

  fs::create_directory(fs::u8path(drive_ + "\\Empty"));
  EXPECT_EQ(sfs::list_dir(drive_ + "\\Empty").value_or(std::vector<sfs::Entry>{{"x"}}).size(), 0u);
  EXPECT_EQ(sfs::list_dir(drive_ + "\\missing"), std::nullopt);
}

TEST_F(WindowsGuardTest, RemovalTakesOnlyARegularFileReachedWithoutLinks) {
  const std::string clip = root_ + "\\TeslaCam\\RecentClips\\Clip.mp4";
  // Through the reparse point, on a folder, by a relative path: refused, nothing removed.
  EXPECT_FALSE(sfs::remove_regular_file(root_ + "\\TeslaCam\\Jump\\Clip.mp4"));
  EXPECT_FALSE(sfs::remove_regular_file(root_ + "\\TeslaCam\\RecentClips"));
  EXPECT_FALSE(sfs::remove_regular_file("Clip.mp4"));
  EXPECT_FALSE(sfs::remove_regular_file(root_ + "\\TeslaCam\\RecentClips\\..\\RecentClips\\Clip.mp4"));
  EXPECT_TRUE(fs::exists(fs::u8path(clip)));
  EXPECT_TRUE(sfs::remove_regular_file(clip));
  EXPECT_FALSE(fs::exists(fs::u8path(clip)));
  EXPECT_FALSE(sfs::remove_regular_file(clip));
}

TEST_F(WindowsGuardTest, CaseFoldingCoversLettersBeyondAscii) {
  EXPECT_EQ(sfs::lower("ÄÖÜ ÉCLAIR Ω"), "äöü éclair ω");
  EXPECT_EQ(sfs::upper("straße ä"), "STRAßE Ä");  // one code point never becomes two
  EXPECT_EQ(sfs::join("E:\\", "TeslaCam"), "E:\\TeslaCam");
  EXPECT_EQ(sfs::join("E:\\TeslaCam", "a.mp4"), "E:\\TeslaCam\\a.mp4");
  EXPECT_EQ(sfs::join("E:/TeslaCam/", "a.mp4"), "E:/TeslaCam/a.mp4");
}

}  // namespace
