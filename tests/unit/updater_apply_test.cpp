// The local apply: validation, the script and its quoting, and the Windows and macOS hand-overs
// through a recording process runner (the Linux hand-over runs for real in the e2e tests).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/updater/updater.h"
#include "core/updater/internal.h"
#include "core/paths.h"
#include "fakes/fake_process.h"
#include "platform/authenticode.h"
#include "platform/folder_exchange.h"
#include "platform/os.h"
#include "fixtures/failure_text.h"
#include "support/test_env.h"
#include "util/line_ends.h"

namespace {

namespace up = core::updater;
namespace fs = std::filesystem;
using Kind = fakes::FakeRunner::Kind;
using platform::process::RunResult;
using testsupport::read_file;
using testsupport::write_file;

// Asked at run time instead of by the preprocessor, so both sides of each choice that uses it are
// compiled on every system.
bool on_windows() { return platform::os::current_os() == platform::os::Os::windows; }

// The diagnostic log, a text file: its lines end in CR LF on Windows.
std::string diag_log() { return read_file(core::paths::diag_log_path()); }
// Needed for expected text that spans lines; a search for a single log line can use it
// unconverted.
std::string on_disk(const std::string& text) { return on_windows() ? util::crlf_newlines(text) : text; }

// started has to be set: a default RunResult stands for a program that could not be started, and
// tests below use it that way.
RunResult exited(int code, std::string out = "") {
  RunResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}


// A System whose effects are recorded instead of carried out: programs go to the fake runner,
// exits into a list. The lambdas and sys.runner point into this object, so it must stay where it
// was built; a copy would go on using the original's lists.
struct Machine {
  explicit Machine(const std::string& platform) {
    sys.platform = platform;
    sys.runner = &runner;
    sys.temp_dir = tmp.path() / "tmp";
    fs::create_directories(sys.temp_dir);
    // A folder is made unwritable by adding its path to read_only, with no change of real
    // permissions. The comparison is on the exact text, so a test must spell the path as the
    // program will ask for it.
    sys.writable = [this](const fs::path& p) { return !read_only.count(p.string()); };
    // Unlike a real exit this returns, so _apply comes back to the test, which can then check the
    // status it asked for.
    sys.exit_process = [this](int status) { exits.push_back(status); };
    sys.relaunch_name = "zentu-desktop";
  }
  // Must be declared before local_app_data, whose value is built from home.path(): members are
  // initialised in declaration order. On the way out the variable is restored before the folder
  // goes.
  testsupport::TempHome home;
  // Where the diagnostic log lives on Windows.
  testsupport::ScopedEnv local_app_data{"LOCALAPPDATA", (home.path() / "AppData" / "Local").string()};
  testsupport::TempDir tmp;
  fakes::FakeRunner runner;
  up::System sys;
  std::set<std::string> read_only;
  std::vector<int> exits;
};

// ---- validation and the script ----------------------------------------------------------------
TEST(ApplyValidation, MissingWrongEndingAndFoldersAreRefused) {
  testsupport::TempDir dir;
  // Differs from an accepted name only in the case of its ending, and is refused: the ending is
  // compared case-sensitively.
  write_file(dir.path() / "Setup.EXE", "x");
  write_file(dir.path() / "setup.dmg", "x");
  // A folder with the right ending. It gets past the check of the name and is then reported as not
  // found, because only a file counts as an update.
  fs::create_directories(dir.path() / "update.tar.gz");
  write_file(dir.path() / "real.tar.gz", "x");
  struct Case {
    std::string file, platform, message;
  };
  std::vector<Case> cases = {
      {"Setup.EXE", "win", "Setup.EXE is not a Windows update (expected a .exe file)"},
      {"setup.dmg", "win", "setup.dmg is not a Windows update (expected a .exe file)"},
      {"real.tar.gz", "mac", "real.tar.gz is not a macOS update (expected a .dmg file)"},
      {"setup.dmg", "linux", "setup.dmg is not a Linux update (expected a .tar.gz file)"},
      {"update.tar.gz", "linux", "Update file not found: " + (dir.path() / "update.tar.gz").string()},
      {"absent.tar.gz", "linux", "Update file not found: " + (dir.path() / "absent.tar.gz").string()},
  };
  // A link to the file is followed. Wine cannot make one (and Windows only with a privilege).
  if (!on_windows()) {
    fs::create_symlink(dir.path() / "real.tar.gz", dir.path() / "link.tar.gz");
    cases.push_back({"link.tar.gz", "linux", "(no failure)"});
  }
  for (const auto& c : cases) {
    // failure_text gives "(no failure)" when nothing is thrown, so accepted and refused files
    // share one comparison.
    EXPECT_EQ(fixtures::failure_text([&] { up::_validate_artifact(dir.path() / c.file, c.platform); }), c.message) << c.file;
  }
}

TEST(ApplyValidation, RelativePathIsResolvedAgainstTheWorkingFolder) {
  Machine m("linux");
  // The working folder belongs to the whole process. It is put back before the first expectation,
  // so a failing check cannot leave later tests in a folder that is about to be deleted.
  const auto old_cwd = fs::current_path();
  fs::current_path(m.tmp.path());
  const std::string msg = fixtures::failure_text([&] { up::_apply("nothing-here.tar.gz", m.sys); });
  fs::current_path(old_cwd);
  // canonical is needed where the temporary folder is itself reached through a link: the working
  // folder is reported with links resolved.
  EXPECT_EQ(msg, "Update file not found: " + (fs::canonical(m.tmp.path()) / "nothing-here.tar.gz").string());
  EXPECT_TRUE(m.runner.calls().empty());
  EXPECT_TRUE(m.exits.empty());
}

TEST(SwapScript, MovesAsideMovesInRelaunchesThenRemovesWithOnlyThePathsQuoted) {
  // With set -e a failed move ends the script before the relaunch. The first rm clears an old
  // folder left by an earlier swap. mv -T takes the target as the name itself, not as a folder to
  // move into, and its backup option renames the present installation to .zentu-old before the new
  // one takes its place. The relaunch runs in the background so that the last rm still happens.
  EXPECT_EQ(up::swap_script("/a b", "/c", "open x"),
            "set -e\nsleep 1\nrm -rf '/a b.zentu-old'\nmv -T --backup=simple --suffix=.zentu-old /c '/a b'\n"
            "open x &\nrm -rf '/a b.zentu-old'");
  // The optional arguments add a clean-up command, the move tool and the hand-over record. The
  // record is removed after the staging folder it names, so a script stopped in between still
  // leaves recovery something to go by, and both are gone before the new program starts.
  EXPECT_EQ(up::swap_script("/opt/Zentu", "/opt/zentu-update-k3x9q2ab/Zentu", "exec /opt/Zentu/Corvaz",
                            "rm -rf /opt/zentu-update-k3x9q2ab", "mv", "/home/u/.corvaz/update_handover"),
            "set -e\nsleep 1\nrm -rf /opt/Zentu.zentu-old\n"
            "mv -T --backup=simple --suffix=.zentu-old /opt/zentu-update-k3x9q2ab/Zentu /opt/Zentu\n"
            "rm -rf /opt/zentu-update-k3x9q2ab\nrm -f /home/u/.corvaz/update_handover\nexec /opt/Zentu/Corvaz &\n"
            "rm -rf /opt/Zentu.zentu-old");
  // A copy tool copies beside the install folder before the two renames.
  EXPECT_EQ(up::swap_script("/A/Z.app", "/m/Z.app", "open /A/Z.app", "hdiutil detach /m || true", "ditto"),
            "set -e\nsleep 1\nrm -rf /A/Z.app.zentu-old /A/Z.app.zentu-new\nditto /m/Z.app /A/Z.app.zentu-new\n"
            "mv /A/Z.app /A/Z.app.zentu-old\nmv /A/Z.app.zentu-new /A/Z.app\nhdiutil detach /m || true\n"
            "open /A/Z.app &\nrm -rf /A/Z.app.zentu-old");
}

// Runs recovery several times over one installation, each step adding leftovers to what the step
// before has left, so the order of the steps matters.
TEST(HandoverRecovery, ClearsOnlyWhatAnInterruptedHandOverLeft) {
  using Outcome = up::HandoverRecovery::Outcome;
  Machine m("linux");
  const fs::path opt = m.tmp.path() / "opt", root = opt / "Zentu";
  fs::create_directories(root);
  m.sys.program_dir = root;
  m.sys.handover_record = m.home.data_dir() / "update_handover";
  write_file(root / "VERSION", "1.0.0\n");
  // Neither a record nor an old folder exists yet, which is the ordinary start of the program.
  EXPECT_EQ(up::_recover_handover(m.sys).outcome, Outcome::none) << "nothing to clear";

  // Stopped before the swap: the staging folder that the record names goes; a failed
  // extraction's staging folder and one that does not lie beside the installation stay.
  const fs::path staging = opt / "zentu-update-abc", failed = opt / "zentu-update-def",
                 elsewhere = m.tmp.path() / "zentu-update-ghi";
  for (const auto& dir : {staging, failed, elsewhere}) write_file(dir / "Zentu" / "VERSION", "2.0.0\n");
  // One line holding only the staging path, the older form of the record, without an installation
  // or an identity. Recovery cannot tell from it what stands at the install path and reports an
  // interrupted update.
  write_file(m.sys.handover_record, staging.string());
  EXPECT_EQ(up::_recover_handover(m.sys).outcome, Outcome::interrupted);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(m.sys.handover_record));
  EXPECT_TRUE(fs::exists(failed));
  // The recorded path is something recovery deletes, so it has to share the installation's parent
  // folder. A record pointing elsewhere still counts as an interrupted update, but the folder it
  // names is kept.
  write_file(m.sys.handover_record, elsewhere.string());
  EXPECT_EQ(up::_recover_handover(m.sys).outcome, Outcome::interrupted);
  EXPECT_TRUE(fs::exists(elsewhere));

  // A completed swap whose clean-up did not run: the old folder beside the installation goes.
  write_file(opt / "Zentu.zentu-old" / "VERSION", "0.9.0\n");
  // No record is left by now, so the outcome is none even though a folder is removed: the outcome
  // speaks of recorded hand-overs only.
  EXPECT_EQ(up::_recover_handover(m.sys).outcome, Outcome::none);
  EXPECT_FALSE(fs::exists(opt / "Zentu.zentu-old"));
  EXPECT_EQ(read_file(root / "VERSION"), "1.0.0\n");
}

#ifndef _WIN32
// Which folder stands at the install path tells a completed swap from a stopped one, and a copy
// started from anywhere else leaves the recorded hand-over alone.
TEST(HandoverRecovery, WhatStandsAtTheInstallPathDecides) {
  using Outcome = up::HandoverRecovery::Outcome;
  Machine m("linux");
  const fs::path opt = m.tmp.path() / "opt", root = opt / "Zentu", staging = opt / "zentu-update-abc";
  // The names come from the program's own helpers, which derive them from the install path and the
  // staging folder, so the test does not depend on how they are spelled.
  const fs::path incoming = up::_incoming_beside(root, staging), previous = up::_previous_beside(root, staging);
  m.sys.program_dir = root;
  m.sys.handover_record = m.home.data_dir() / "update_handover";
  struct Row {
    std::string name;
    bool new_in_place;    // the new folder stands at the install path
    std::string install;  // the installation the record names; empty: this one
    Outcome outcome;
    bool leftovers_removed;
    std::string line;
  };
  // The first two rows differ only in which folder stands at the install path, and that alone
  // changes the outcome. The third names another installation, so this copy reports nothing and
  // removes nothing.
  const std::vector<Row> rows = {
      {"swap completed, clean-up stopped", true, "", Outcome::completed, true,
       "[updater] the last update replaced the installation; what it left beside it is removed"},
      {"stopped before the exchange", false, "", Outcome::interrupted, true,
       "[updater] the last update stopped before it replaced the installation — its leftovers are removed"},
      {"a copy started from beside the installation", false, (opt / "Other").string(), Outcome::none, false,
       "is for " + (opt / "Other").string() + ", not this copy at " + root.string() + " — leaving it alone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts without folders and without a log; otherwise a line written for an earlier
    // row could satisfy the search at the end.
    fs::remove_all(opt);
    fs::remove(core::paths::diag_log_path());
    write_file(root / "VERSION", row.new_in_place ? "2.0.0\n" : "1.0.0\n");
    // The version tells the copies apart. After an exchange the old program lies where the new one
    // was: in the first row the install path holds 2.0.0 and the incoming name 1.0.0.
    write_file(incoming / "VERSION", row.new_in_place ? "1.0.0\n" : "2.0.0\n");
    write_file(previous / "VERSION", "0.9.0\n");
    fs::create_directories(staging);
    // Taken from the new folder wherever it stands at the moment, as the identity goes with a
    // folder through a rename. It has to be read after the folders are made, since each row
    // creates them anew.
    const std::string identity = platform::folder_exchange::identity(row.new_in_place ? root : incoming);
    ASSERT_FALSE(identity.empty());
    write_file(m.sys.handover_record,
               up::_handover_record_text({staging, row.install.empty() ? root : fs::path(row.install), identity}));
    const auto found = up::_recover_handover(m.sys);
    EXPECT_EQ(found.outcome, row.outcome);
    EXPECT_FALSE(found.blocked);
    // Leftovers and record share one fate: all removed, or all kept for the copy they belong to.
    for (const auto& p : {incoming, previous, staging}) EXPECT_EQ(fs::exists(p), !row.leftovers_removed) << p;
    EXPECT_EQ(fs::exists(m.sys.handover_record), !row.leftovers_removed);
    EXPECT_EQ(read_file(root / "VERSION"), row.new_in_place ? "2.0.0\n" : "1.0.0\n")
        << "the installation is never touched";
    EXPECT_NE(diag_log().find(row.line), std::string::npos) << diag_log();
  }
}

// Whatever stands where the record is kept is examined without waiting on it or following it:
// what is no record is removed when it can be, and otherwise stops updates before any download.
TEST(HandoverRecovery, WhatIsNoRecordIsNeverWaitedOnOrCountedAsAStoppedUpdate) {
  Machine m("linux");
  const fs::path root = m.tmp.path() / "opt" / "Zentu";
  fs::create_directories(root);
  m.sys.program_dir = root;
  m.sys.handover_record = m.home.data_dir() / "update_handover";
  const fs::path target = m.tmp.path() / "elsewhere";
  struct Row {
    std::string name;
    std::function<void()> make;
    bool stays;
    std::string text;  // in the blocked reason when it stays, in the log line otherwise
  };
  // The first three can be removed without losing anything. A folder with a file in it cannot be
  // removed as an empty one can, so it stays and recovery reports that updates are blocked.
  const std::vector<Row> rows = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(m.sys.handover_record.c_str(), 0600), 0); }, false, "found a FIFO at "},
      {"a dangling symbolic link", [&] { fs::create_symlink(target, m.sys.handover_record); }, false,
       "found a symbolic link at "},
      {"an empty folder", [&] { fs::create_directories(m.sys.handover_record); }, false, "found a folder at "},
      {"a folder with a file in it", [&] { write_file(m.sys.handover_record / "x", "x"); }, true,
       " is a folder, not an update hand-over record, and cannot be removed ("},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(m.home.data_dir());
    row.make();
    // Opening a FIFO for reading normally waits until a writer appears, and none ever does here,
    // so a recovery that simply opened the path would hang on the first row.
    const auto found = up::_recover_handover(m.sys);
    EXPECT_EQ(found.outcome, up::HandoverRecovery::Outcome::none);
    // symlink_status looks at the link itself. A plain exists on the path follows it, and would
    // call a dangling link absent even if it had been left in place.
    EXPECT_EQ(fs::exists(fs::symlink_status(m.sys.handover_record)), row.stays);
    // The row's text follows the path in the blocked reason but comes before it in the log line,
    // hence the two orders of joining below.
    if (row.stays) {
      ASSERT_TRUE(found.blocked);
      EXPECT_NE(found.blocked->find(m.sys.handover_record.string() + row.text), std::string::npos) << *found.blocked;
    } else {
      EXPECT_FALSE(found.blocked);
      EXPECT_NE(diag_log().find(row.text + m.sys.handover_record.string()), std::string::npos) << diag_log();
    }
    // The dangling link points here, so the file would appear if anything were written through the
    // link.
    EXPECT_FALSE(fs::exists(target));
    // The last row leaves a folder with content behind, which a plain remove would refuse.
    fs::remove_all(m.sys.handover_record);
  }
}

// The record is a new regular file: never written through a link (which would put it wherever
// the link points) nor into a FIFO; a failed write leaves no extracted update behind.
TEST(HandoverRecord, IsWrittenOnlyAsAFileAndAFailedWriteLeavesNoExtraction) {
  testsupport::TempDir tmp;
  const fs::path record = tmp.path() / "update_handover", target = tmp.path() / "elsewhere";
  const up::HandoverRecord written{"/opt/zentu-update-abc", "/opt/Zentu", "2049:1234"};
  up::_write_handover_record(record, written);
  // One field to a line, in the order staging folder, installation, identity of the new folder,
  // with a newline after the last.
  EXPECT_EQ(read_file(record), "/opt/zentu-update-abc\n/opt/Zentu\n2049:1234\n");
  const auto back = up::_parse_handover_record(read_file(record));
  EXPECT_EQ(std::tie(back.staging, back.install, back.new_identity),
            std::tie(written.staging, written.install, written.new_identity));
  // A single line without a newline is still accepted, so a record left by such a program can be
  // recovered after an update.
  EXPECT_EQ(up::_parse_handover_record("/opt/zentu-update-abc").staging, "/opt/zentu-update-abc")
      << "an older program's";
  fs::remove(record);
  // The link dangles, so an ordinary create would succeed and make the file at its target. The
  // write has to fail instead and leave the target absent.
  fs::create_symlink(target, record);
  EXPECT_NE(fixtures::failure_text([&] {
              up::_write_handover_record(record, written);
            }).find("cannot record the update hand-over"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(target));
  fs::remove(record);
  // With no reader at the other end, a plain open for writing would wait forever; here it has to
  // come back as a failure.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  EXPECT_NE(fixtures::failure_text([&] {
              up::_write_handover_record(record, written);
            }).find("cannot record the update hand-over"),
            std::string::npos);

  // The Linux apply: a record that cannot be written takes the extraction with it.
  Machine m("linux");
  const auto opt = m.tmp.path() / "opt";
  fs::create_directories(opt / "Zentu");
  m.sys.program_dir = opt / "Zentu";
  m.sys.handover_record = m.home.data_dir() / "update_handover";
  // Creates update_handover as a folder with a file in it, so the record's path cannot be written
  // as a file.
  write_file(m.sys.handover_record / "x", "a folder holds the record's place");
  const auto artifact = m.tmp.path() / "zentu-2.0.tar.gz";
  write_file(artifact, "x");
  // Stands in for tar: the fifth argument is the folder after -C, and the handler puts there what
  // a good archive would have unpacked. The apply therefore gets as far as writing the record
  // before it fails.
  m.runner.set_handler([](const fakes::FakeRunner::Call& call) {
    if (call.argv[0] == "tar") write_file(fs::path(call.argv[4]) / "Zentu" / "zentu-desktop", "new");
    return exited(0);
  });
  EXPECT_NE(fixtures::failure_text([&] { up::_apply(artifact, m.sys); }).find("cannot record the update hand-over"),
            std::string::npos);
  // A staging folder left behind would lie beside the installation and make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(opt), fs::directory_iterator()), 1) << "only the installation";
  // The record has to be written before the swap script starts, since a script without one could
  // not be recovered from.
  EXPECT_TRUE(m.runner.calls_of("/bin/sh").empty());
}

// The hand-over mode answers only the swap script's own command line.
TEST(HandoverCommand, OnlyTheSwapScriptsCommandLineIsTaken) {
  testsupport::TempHome home;
  testsupport::TempDir tmp;
  const std::string opt = (tmp.path() / "opt").string();
  fs::create_directories(fs::path(opt) / "Zentu");
  // A real staging folder, so the rows with a bad relaunch name are refused for that name and not
  // because a folder is missing.
  write_file(fs::path(opt) / "zentu-update-abc" / "Zentu" / "VERSION", "2.0.0\n");
  struct Row {
    std::vector<std::string> argv;
    std::optional<int> status;
  };
  // No value means the command line is not a hand-over and the program starts as usual; 2 means it
  // is one but is refused. The first three have too few arguments or the option in the wrong form.
  // The others have the right shape with one fault each: relative paths, a staging folder not
  // beside the installation, a sibling without the staging prefix, a relaunch name that climbs out
  // of the folder, an empty name.
  const std::vector<Row> rows = {
      {{"zentu-desktop"}, std::nullopt},
      {{"zentu-desktop", "--finish-update"}, std::nullopt},
      {{"zentu-desktop", "https://example.com/--finish-update", "a", "b", "c"}, std::nullopt},
      {{"zentu-desktop", "--finish-update", "Zentu", "zentu-update-abc", "zentu-desktop"}, 2},
      {{"zentu-desktop", "--finish-update", opt + "/Zentu", "/elsewhere/zentu-update-abc", "zentu-desktop"}, 2},
      {{"zentu-desktop", "--finish-update", opt + "/Zentu", opt + "/Documents", "zentu-desktop"}, 2},
      {{"zentu-desktop", "--finish-update", opt + "/Zentu", opt + "/zentu-update-abc", "../../bin/sh"}, 2},
      {{"zentu-desktop", "--finish-update", opt + "/Zentu", opt + "/zentu-update-abc", ""}, 2},
  };
  for (const auto& row : rows) {
    std::vector<const char*> argv;
    for (const auto& a : row.argv) argv.push_back(a.c_str());
    // The array has no null pointer at its end, so the count is the only bound handover_command
    // has.
    EXPECT_EQ(up::handover_command(static_cast<int>(argv.size()), argv.data()), row.status) << row.argv.back();
  }
  EXPECT_TRUE(fs::exists(fs::path(opt) / "zentu-update-abc" / "Zentu" / "VERSION"))
      << "a refused command line touches nothing";
}
#endif

TEST(SwapScript, ShellQuoting) {
  // Text made only of plain characters stays bare; anything else goes into single quotes, where
  // the shell expands nothing. A quote inside has to close the string, add itself in double quotes
  // and open it again, so it's becomes 'it'"'"'s'. Empty text needs its quotes, or the argument
  // would vanish from the command.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"/opt/Zentu-1.2_x@%+=:,./", "/opt/Zentu-1.2_x@%+=:,./"},
      {"/Applications/Zentu Desktop.app", "'/Applications/Zentu Desktop.app'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a;b`c`\nd", "'a;b`c`\nd'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(up::shell_quote(in), out) << in;
}

// ---- Windows -----------------------------------------------------------------------------------
struct WinMachine : Machine {
  WinMachine() : Machine("win") {
    sys.executable = "C:/Program Files/Zentu/Corvaz.exe";
    artifact = tmp.path() / "Zentu-Setup-2.0.exe";
    write_file(artifact, "MZ");
    // Starting the installer succeeds. A run that waits for its result is taken as a signature
    // query and matched by its whole PowerShell command, the last argument. A path with no entry
    // in signatures gets exit status 1, like a query that failed.
    runner.set_handler([this](const fakes::FakeRunner::Call& call) {
      if (call.kind != Kind::run) return exited(0);
      const std::string& command = call.argv.back();
      for (const auto& [path, answer] : signatures)
        if (command == platform::authenticode::powershell_command(path)) return answer;
      return exited(1);
    });
  }
  fs::path artifact;
  std::map<std::string, RunResult> signatures;
};

// What the signature query prints. The second usage is the one the tests pin. The subject has no
// say in the decision: SignatureRecordShapes accepts a record without one.
const char* const VALID_PINNED = R"({"Status":"Valid","Subject":"CN=BRELT","Ekus":["1.3.6.1.5.5.7.3.3","1.2.3.4.5"]})";
const char* const VALID_OTHER = R"({"Status":"Valid","Subject":"CN=Other","Ekus":["1.3.6.1.5.5.7.3.3"]})";
// An unsigned file has no certificate, so both fields are null and not missing.
const char* const NOT_SIGNED = R"({"Status":"NotSigned","Subject":null,"Ekus":null})";

TEST(WindowsHandover, WithoutThePinnedUsageNoSignatureIsQueried) {
  WinMachine m;
  up::_apply(m.artifact, m.sys);
  const auto calls = m.runner.calls();
  // The single call is the installer itself: with no publisher_eku set, PowerShell is not started
  // at all.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, Kind::spawn_detached);
  // Started detached, so the installer can go on after this program has exited to let its files be
  // replaced.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{m.artifact.string(), "/SILENT", "/NORESTART"}));
  EXPECT_EQ(m.exits, std::vector<int>{0});
  EXPECT_NE(diag_log().find("[updater] applying update from " + m.artifact.string()),
            std::string::npos);
}

TEST(WindowsHandover, PublisherDecisionTable) {
  const RunResult unreadable_exit = exited(1);
  // Left at its defaults, which is how the runner reports a program that never started.
  RunResult not_started;
  RunResult timed_out;
  timed_out.started = true;
  timed_out.timed_out = true;
  struct Row {
    std::string name;
    std::optional<RunResult> installed;  // nothing: PowerShell prints nothing useful
    std::optional<RunResult> artifact;
    bool applied;
  };
  // An artifact with the pinned usage is applied whatever is known of the installed program. Any
  // other is applied only when the installed signature was read and lacks that usage. An
  // unreadable answer counts as signed, so a missing or hanging PowerShell refuses an unsigned
  // update and never lets it through.
  const std::vector<Row> rows = {
      {"unreadable installed, unsigned artifact", unreadable_exit, exited(0, NOT_SIGNED), false},
      {"PowerShell missing", not_started, not_started, false},
      {"PowerShell timing out", timed_out, timed_out, false},
      {"unreadable installed, maker-signed artifact", exited(0, "not json"), exited(0, VALID_PINNED), true},
      {"maker-signed installed, unsigned artifact", exited(0, VALID_PINNED), exited(0, NOT_SIGNED), false},
      {"maker-signed installed, other publisher", exited(0, VALID_PINNED), exited(0, VALID_OTHER), false},
      {"maker-signed installed and artifact", exited(0, VALID_PINNED), exited(0, VALID_PINNED), true},
      {"unsigned installed, unsigned artifact", exited(0, NOT_SIGNED), exited(0, NOT_SIGNED), true},
      {"other publisher installed, unsigned artifact", exited(0, VALID_OTHER), exited(0, NOT_SIGNED), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new machine for each row, so calls and exits of one row cannot count for the next.
    WinMachine m;
    m.sys.publisher_eku = "1.2.3.4.5";
    // The key has to be the exact path text the program queries, because the handler rebuilds the
    // command from it and compares the two.
    m.signatures[m.sys.executable.string()] = *row.installed;
    m.signatures[m.artifact.string()] = *row.artifact;
    const std::string msg = fixtures::failure_text([&] { up::_apply(m.artifact, m.sys); });
    if (row.applied) {
      EXPECT_EQ(msg, "(no failure)");
      EXPECT_EQ(m.runner.calls().back().kind, Kind::spawn_detached);
    } else {
      EXPECT_EQ(msg,
                "Zentu-Setup-2.0.exe is not signed by BRELT, and the installed app is BRELT-signed or its signature "
                "could not be read. Refusing to apply.");
      // A refusal must leave the running program alone: no exit is asked for and no installer is
      // started.
      EXPECT_TRUE(m.exits.empty());
      for (const auto& c : m.runner.calls()) EXPECT_NE(c.kind, Kind::spawn_detached);
    }
    for (const auto& c : m.runner.calls()) {
      if (c.kind == Kind::run) {
        // Every query carries a time limit, so a PowerShell that hangs delays an update by a
        // bounded time only.
        EXPECT_EQ(c.limit, std::chrono::seconds(30));
      }
    }
  }
}

TEST(WindowsHandover, SignatureRecordShapes) {
  const std::optional<std::string> eku = "1.2.3.4.5";
  auto rec = [](const char* text) { return std::optional<nlohmann::json>(nlohmann::json::parse(text)); };
  // A list with one element can reach JSON as its bare element, so a string has to count the same
  // as a list holding it.
  EXPECT_TRUE(up::_sig_is_brelt(rec(R"({"Status":"Valid","Ekus":"1.2.3.4.5"})"), eku)) << "a lone string";
  EXPECT_FALSE(up::_sig_is_brelt(rec(R"({"Status":"Valid","Ekus":null})"), eku));
  EXPECT_FALSE(up::_sig_is_brelt(rec(R"({"Status":"Valid"})"), eku));
  // The pinned usage is a prefix of this one, so a comparison by prefix or substring would wrongly
  // accept it.
  EXPECT_FALSE(up::_sig_is_brelt(rec(R"({"Status":"Valid","Ekus":["1.2.3.4.50"]})"), eku)) << "exact match only";
  // The usage matches but the file no longer fits its signature, so the status alone has to turn
  // it down.
  EXPECT_FALSE(up::_sig_is_brelt(rec(R"({"Status":"HashMismatch","Ekus":["1.2.3.4.5"]})"), eku));
  EXPECT_FALSE(up::_sig_is_brelt(rec("{}"), eku));
  EXPECT_FALSE(up::_sig_is_brelt(std::nullopt, eku));
  EXPECT_FALSE(up::_sig_is_brelt(rec(VALID_PINNED), std::nullopt)) << "rule off";
  // A usage field that is neither text, list nor null is raised as an error and not read as
  // unsigned.
  EXPECT_THROW(up::_sig_is_brelt(rec(R"({"Status":"Valid","Ekus":{"a":1}})"), eku), std::exception);
}

TEST(WindowsHandover, PowerShellCommandDoublesEveryKindOfSingleQuote) {
  // PowerShell takes the typographic quotes U+2018, U+2019, U+201A and U+201B as string delimiters
  // just like the ASCII one. Each is doubled, so that none of them can end the quoted path early
  // and let the rest run as commands.
  const std::string path = "C:\\Users\\O'Brien\\Down\xE2\x80\x99loads\\it\xE2\x80\x98s \xE2\x80\x9A\xE2\x80\x9B.exe";
  const auto argv = platform::authenticode::powershell_argv(path);
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv.front(), platform::authenticode::powershell_program());
  // Everything between the program and the command. NoProfile keeps the user's profile scripts
  // from adding output to the JSON, and NonInteractive keeps a prompt from waiting for an answer.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
  const std::string& cmd = argv.back();
  EXPECT_NE(cmd.find("Get-AuthenticodeSignature -LiteralPath 'C:\\Users\\O''Brien\\Down\xE2\x80\x99\xE2\x80\x99loads\\it"
                     "\xE2\x80\x98\xE2\x80\x98s \xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B.exe'"),
            std::string::npos)
      << cmd;
  EXPECT_NE(cmd.find("ConvertTo-Json -Compress"), std::string::npos);
  for (const char* member : {"Status = ", "Subject = ", "Ekus = ", "EnhancedKeyUsageList", "ObjectId"})
    EXPECT_NE(cmd.find(member), std::string::npos) << member;
}

// ---- macOS -------------------------------------------------------------------------------------
struct MacMachine : Machine {
  MacMachine() : Machine("mac") {
    apps = tmp.path() / "Applications";
    app = apps / "Zentu Desktop.app";
    fs::create_directories(app / "Contents" / "MacOS");
    // The program lies inside the bundle, as in an installed copy; the bundle to replace is found
    // by going up from here.
    sys.executable = app / "Contents" / "MacOS" / "Corvaz";
    artifact = tmp.path() / "Zentu-2.0.dmg";
    write_file(artifact, "image");
    // The sixth argument of hdiutil attach is the mount folder, so the image's content is created
    // there. The README makes the search for a bundle pass over other entries. codesign accepts
    // only the paths in signed_paths, which starts empty: an unsigned installation.
    runner.set_handler([this](const fakes::FakeRunner::Call& call) {
      if (call.argv[0] == "hdiutil" && call.argv[1] == "attach") {
        for (const auto& name : image_bundles) fs::create_directories(fs::path(call.argv[5]) / name);
        write_file(fs::path(call.argv[5]) / "README.txt", "x");
        return exited(attach_status);
      }
      if (call.argv[0] == "codesign") return exited(signed_paths.count(call.argv.back()) ? 0 : 1);
      return exited(0);
    });
  }
  fs::path apps, app, artifact;
  std::vector<std::string> image_bundles = {"Zentu Desktop.app"};
  std::set<std::string> signed_paths;
  int attach_status = 0;
};

TEST(MacHandover, AttachesCopiesWithDittoAndReopensTheBundle) {
  MacMachine m;
  up::_apply(m.artifact, m.sys);
  const auto attach = m.runner.calls_of("hdiutil");
  ASSERT_EQ(attach.size(), 1u);
  // The folder's name is different on each run, so it is read from the recorded call and used to
  // build the expected commands.
  const std::string mount = attach[0].argv[5];
  EXPECT_EQ(attach[0].argv, (std::vector<std::string>{"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", mount,
                                                      m.artifact.string()}));
  EXPECT_EQ(fs::path(mount).parent_path(), m.sys.temp_dir);
  EXPECT_EQ(fs::path(mount).filename().string().rfind("zentu-update-", 0), 0u);
  // Windows keeps no POSIX modes: the folder's permissions say nothing there.
  if (!on_windows()) {
    EXPECT_EQ(fs::status(mount).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // Unsigned installation: codesign checks the installed bundle only.
  const auto codesign = m.runner.calls_of("codesign");
  // Only a signed installation obliges the new bundle to be signed, so a second check would be
  // pointless here.
  ASSERT_EQ(codesign.size(), 1u);
  EXPECT_EQ(codesign[0].argv, (std::vector<std::string>{"codesign", "--verify", "--deep", "--strict", m.app.string()}));
  const auto spawned = m.runner.calls().back();
  EXPECT_EQ(spawned.kind, Kind::spawn_detached_inheriting);
  const std::string q_app = up::shell_quote(m.app.string());
  const std::string new_app = up::shell_quote((fs::path(mount) / "Zentu Desktop.app").string());
  const std::string aside = up::shell_quote(m.app.string() + ".zentu-old");
  const std::string incoming = up::shell_quote(m.app.string() + ".zentu-new");
  // ditto copies to a name beside the app first, so the app is missing only between two quick
  // renames and not for the length of the copy. The "|| true" keeps a failed detach from ending
  // the script under set -e before the app is opened again.
  EXPECT_EQ(spawned.argv, (std::vector<std::string>{
                              "/bin/sh", "-c",
                              "set -e\nsleep 1\nrm -rf " + aside + " " + incoming + "\nditto " + new_app + " " + incoming +
                                  "\nmv " + q_app + " " + aside + "\nmv " + incoming + " " + q_app + "\nhdiutil detach " +
                                  up::shell_quote(mount) + " || true\nopen " + q_app + " &\nrm -rf " + aside}));
  EXPECT_EQ(m.exits, std::vector<int>{0});
  // The expected text spans lines, so it needs the line ends of the log file.
  EXPECT_NE(diag_log().find(on_disk("[updater] handing off to swap script:\nset -e\n")),
            std::string::npos);
}

TEST(MacHandover, TheFirstListedOfSeveralBundlesIsInstalled) {
  MacMachine m;
  // Given out of alphabetical order, though the folder's own listing order decides, and that is
  // not specified. The loop below therefore reads the listing again to learn which bundle comes
  // first.
  m.image_bundles = {"B.app", "A.app"};
  up::_apply(m.artifact, m.sys);
  const std::string mount = m.runner.calls_of("hdiutil")[0].argv[5];
  std::string first;
  for (const auto& e : fs::directory_iterator(mount)) {
    const auto name = e.path().filename().string();
    // More than 4 characters, so an entry named just ".app" does not count as a bundle.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".app") {
      first = name;
      break;
    }
  }
  // The third argument is the script text that follows "/bin/sh -c".
  EXPECT_NE(m.runner.calls().back().argv[2].find("ditto " + up::shell_quote((fs::path(mount) / first).string())),
            std::string::npos);
}

TEST(MacHandover, Refusals) {
  {
    MacMachine m;
    m.image_bundles = {};
    EXPECT_EQ(fixtures::failure_text([&] { up::_apply(m.artifact, m.sys); }), "No .app found inside Zentu-2.0.dmg");
    const auto hd = m.runner.calls_of("hdiutil");
    // Attach and then detach of the same folder: the image is released before the failure is
    // reported.
    ASSERT_EQ(hd.size(), 2u);
    EXPECT_EQ(hd[1].argv, (std::vector<std::string>{"hdiutil", "detach", hd[0].argv[5]}));
  }
  {
    MacMachine m;
    m.signed_paths = {m.app.string()};
    EXPECT_EQ(fixtures::failure_text([&] { up::_apply(m.artifact, m.sys); }),
              "Zentu-2.0.dmg failed signature verification, but the installed app is signed. Refusing to apply.");
    // The installed bundle passes, so the new one is checked too; its path is not in signed_paths
    // and it fails.
    EXPECT_EQ(m.runner.calls_of("codesign").size(), 2u);
    EXPECT_EQ(m.runner.calls_of("hdiutil").back().argv[1], "detach");
    EXPECT_TRUE(m.exits.empty());
  }
  {
    MacMachine m;
    m.signed_paths = {m.app.string()};
    // Replaces the default handler: every codesign call passes, and the bundle has another name
    // than the installed one, which is no ground for refusal.
    m.runner.set_handler([&](const fakes::FakeRunner::Call& call) {
      if (call.argv[0] == "hdiutil" && call.argv[1] == "attach") fs::create_directories(fs::path(call.argv[5]) / "N.app");
      if (call.argv[0] == "codesign") return exited(0);
      return exited(0);
    });
    EXPECT_EQ(fixtures::failure_text([&] { up::_apply(m.artifact, m.sys); }), "(no failure)") << "both signed";
  }
  {
    MacMachine m;  // codesign missing: the failure passes through and the image stays attached
    m.runner.set_handler([&](const fakes::FakeRunner::Call& call) {
      if (call.argv[0] == "hdiutil" && call.argv[1] == "attach") fs::create_directories(fs::path(call.argv[5]) / "N.app");
      // An empty result means codesign never started, which is an error of its own and not the
      // answer "unsigned".
      return call.argv[0] == "codesign" ? RunResult{} : exited(0);
    });
    EXPECT_EQ(fixtures::failure_text([&] { up::_apply(m.artifact, m.sys); }), "could not start codesign");
    EXPECT_EQ(m.runner.calls_of("hdiutil").size(), 1u);
  }
  {
    MacMachine m;
    m.attach_status = 2;
    EXPECT_NE(fixtures::failure_text([&] { up::_apply(m.artifact, m.sys); }).find("exited with status 2"), std::string::npos);
  }
  {
    MacMachine m;
    // The folder around the app has to be writable, because the swap renames entries in it. This
    // is checked before the image is attached, so no program has run.
    m.read_only = {m.apps.string()};
    EXPECT_EQ(fixtures::failure_text([&] { up::_apply(m.artifact, m.sys); }),
              m.apps.string() + " is not writable — install Zentu Desktop somewhere writable (drag it into Applications) "
                                "and run this again.");
    EXPECT_TRUE(m.runner.calls().empty());
  }
  {
    MacMachine m;
    m.sys.executable = m.tmp.path() / "src" / "build" / "Corvaz";
    const std::string text =
        "Not running from a .app bundle — a source run cannot self-update. Build and install a packaged app first.";
    EXPECT_EQ(fixtures::failure_text([&] { up::_apply(m.artifact, m.sys); }), text);
    // The same reason can be had without an update file, so it can be known before anything is
    // downloaded.
    EXPECT_EQ(up::_cannot_update_reason(m.sys), text);
  }
}

TEST(MacHandover, BundleSearchAndCannotUpdateReasons) {
  EXPECT_EQ(up::_mac_app_bundle("/Applications/Zentu Desktop.app/Contents/MacOS/Corvaz"),
            fs::path("/Applications/Zentu Desktop.app"));
  // With nested bundles the innermost one around the program is taken.
  EXPECT_EQ(up::_mac_app_bundle("/x/Outer.app/Contents/Inner.app/Contents/MacOS/Corvaz"),
            fs::path("/x/Outer.app/Contents/Inner.app"));
  // The ending is matched case-sensitively, so .APP is no bundle.
  EXPECT_EQ(up::_mac_app_bundle("/x/Thing.APP/Corvaz"), std::nullopt);
  EXPECT_EQ(up::_mac_app_bundle("/x/y/Corvaz.app"), std::nullopt) << "the executable itself is no enclosing folder";

  Machine m("mac");
  m.sys.executable = "/Volumes/Zentu/Zentu Desktop.app/Contents/MacOS/Corvaz";
  // An unwritable folder under /Volumes is taken as a mounted disk image and gets advice to
  // install the app; the same state under /opt/apps below gets the plain message.
  m.read_only = {"/Volumes/Zentu"};
  EXPECT_EQ(up::_cannot_update_reason(m.sys),
            "running from the disk image at /Volumes/Zentu — drag Zentu Desktop into Applications to enable updates");
  m.sys.executable = "/opt/apps/Zentu Desktop.app/Contents/MacOS/Corvaz";
  m.read_only = {"/opt/apps"};
  EXPECT_EQ(up::_cannot_update_reason(m.sys), "/opt/apps is not writable");
  m.read_only.clear();
  EXPECT_EQ(up::_cannot_update_reason(m.sys), std::nullopt);
}

// ---- Linux refusals (the hand-over itself runs in the e2e test) ---------------------------------
TEST(LinuxHandover, ArchiveWithoutTheInstallFolderIsRefusedAndItsExtractionKept) {
  Machine m("linux");
  // The folder's own name, Zentu, is what the archive has to contain at its top level.
  const auto install = m.tmp.path() / "opt" / "Zentu";
  fs::create_directories(install);
  m.sys.program_dir = install;
  const auto artifact = m.tmp.path() / "zentu-2.0.tar.gz";
  write_file(artifact, "x");
  // An extraction that succeeds but yields a folder of another name, so the refusal comes from the
  // check after tar.
  m.runner.set_handler([](const fakes::FakeRunner::Call& call) {
    if (call.argv[0] == "tar") fs::create_directories(fs::path(call.argv[4]) / "Other");
    return exited(0);
  });
  EXPECT_EQ(fixtures::failure_text([&] { up::_apply(artifact, m.sys); }), "zentu-2.0.tar.gz does not contain a Zentu/ directory");
  const auto tar = m.runner.calls_of("tar");
  ASSERT_EQ(tar.size(), 1u);
  EXPECT_EQ(tar[0].kind, Kind::run_attached);
  const fs::path staging = tar[0].argv[4];
  EXPECT_EQ(tar[0].argv, (std::vector<std::string>{"tar", "-xzf", artifact.string(), "-C", staging.string()}));
  // Staging lies beside the installation, so the new folder can later be moved into place within
  // one parent folder.
  EXPECT_EQ(staging.parent_path(), install.parent_path());
  EXPECT_TRUE(fs::is_directory(staging / "Other"));
  EXPECT_TRUE(m.exits.empty());

  // Now tar itself fails, which is reported by its exit status and not as a missing folder.
  m.runner.set_handler([](const fakes::FakeRunner::Call&) { return exited(2); });
  EXPECT_NE(fixtures::failure_text([&] { up::_apply(artifact, m.sys); }).find("exited with status 2"), std::string::npos);
  EXPECT_EQ(up::_cannot_update_reason(m.sys), std::nullopt);
  // It is the parent that must be writable, since staging and the renames happen there, not inside
  // the installation.
  m.read_only = {install.parent_path().string()};
  EXPECT_EQ(up::_cannot_update_reason(m.sys), install.parent_path().string() + " is not writable");
}

}  // namespace
