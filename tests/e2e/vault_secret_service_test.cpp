// The session store on a real Secret Service: a private D-Bus session bus with gnome-keyring
// started unlocked on it, both children of this test. Sessions are compared with
// EXPECT_TRUE(a == b) so that a failing case never prints session text.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/session_store.h"
#include "platform/vault.h"
#include "support/test_env.h"

namespace {

namespace ss = core::session_store;
using json = nlohmann::ordered_json;
using platform::vault::Kind;
using platform::vault::system_vault;

// Runs the session store and the vault under it against a private D-Bus daemon and a gnome-keyring
// daemon. The suite setup points HOME and the bus address at a temporary folder and the new bus,
// which has to happen before the vault is first used. The keyring starts only when a test asks for
// it, so the case without a backend has to run before the others. Tests then save, load and clear
// sessions, look at the raw vault entries, and scan the home folder for the marker that must not
// appear there in plain text.
const std::string MARKER = "SECRET-e2e-91c4";  // part of every session: must never reach a plain file

// A child process started with an argument vector; optional text on its standard input and its
// standard output read up to the first line when asked. Killed and reaped when it goes away.
class Child {
 public:
  // Starts the program with fork and exec. With read_first_line it also waits for one line of
  // output, so the caller can rely on whatever the child does before printing it. A failed pipe or
  // fork throws, and the destructor then doesn't run, so it never signals a pid of -1.
  Child(std::vector<std::string> argv, const std::string& input, bool read_first_line) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      if (read_first_line) {
        ::dup2(out_pipe[1], 1);
      } else {
        // Nobody will read this child's output, so it goes to /dev/null instead of a pipe.
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
      }
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      // execvp needs a null-terminated array of mutable pointers. They point into argv, which was
      // taken by value and lives until the exec replaces the process.
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The input is far smaller than a pipe's buffer, so the write does not wait for the child to
    // read. Closing the end afterwards gives the child end of file.
    if (!input.empty()) {
      [[maybe_unused]] const auto n = ::write(in_pipe[1], input.data(), input.size());
    }
    ::close(in_pipe[1]);
    // Reads byte by byte so as to stop exactly at the newline. If the child exits first, read
    // returns 0 and the line stays empty or partial; that works only because the parent has closed
    // its own copy of the write end.
    if (read_first_line) {
      char c;
      while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') first_line_ += c;
    }
    ::close(out_pipe[0]);
  }
  // Waiting after the signal reaps the child and makes sure it is gone before the next step of the
  // teardown.
  ~Child() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

// A bus without service activation: only what this test starts provides a name on it.
const char* BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class SecretServiceSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testsupport::TempDir();
    const auto runtime = home_->path() / "run";
    std::filesystem::create_directories(runtime);
    // The runtime folder must belong to its user alone, as the XDG rules require, hence mode 0700.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("DISPLAY");
    const auto config = home_->path() / "bus.conf";
    testsupport::write_file(config, BUS_CONFIG);
    // --nofork keeps the daemon as the process whose pid the child object holds, and
    // --print-address=1 writes the bus address to standard output, where the constructor picks it
    // up.
    bus_ = new Child({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, "", true);
    ASSERT_FALSE(bus_->first_line().empty()) << "dbus-daemon gave no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->first_line().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // Clients go before what they use: the keyring, then the bus, then the folder both work in.
    // Deleting a null keyring_ is harmless when no test started it.
    delete keyring_;
    delete bus_;
    delete home_;
    keyring_ = nullptr;
    bus_ = nullptr;
    home_ = nullptr;
  }

  // Starts gnome-keyring on the bus, its login keyring unlocked with a password on stdin.
  static void start_keyring() {
    // Every test that needs the keyring calls this, and only the first call starts it.
    if (keyring_) return;
    keyring_ = new Child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         "e2e-keyring-password", false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // The process running is not enough: it still has to claim its name on the bus. So this
      // polls until the vault itself reports the Secret Service backend.
      if (system_vault().current_backend().kind == Kind::secret_service_libsecret) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "gnome-keyring did not come up on the test bus";
  }

  static std::filesystem::path home() { return home_->path(); }

  static std::string diag_log() {
    const auto path = home() / ".corvaz" / "startup.log";
    return std::filesystem::exists(path) ? testsupport::read_file(path) : "";
  }

  // No file below the home folder holds the marker in plain text (the keyring file is encrypted).
  static void expect_no_plain_copy() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
      if (!entry.is_regular_file()) continue;
      std::string text;
      try {
        text = testsupport::read_file(entry.path());
      } catch (...) {
        continue;  // sockets and the like
      }
      // The message gives only the path, so a failure does not print the session.
      EXPECT_EQ(text.find(MARKER), std::string::npos) << "session text in plain file " << entry.path();
    }
  }

  static testsupport::TempDir* home_;
  static Child* bus_;
  static Child* keyring_;
};

testsupport::TempDir* SecretServiceSession::home_ = nullptr;
Child* SecretServiceSession::bus_ = nullptr;
Child* SecretServiceSession::keyring_ = nullptr;

json session_of_length(std::size_t length, const std::string& filler) {
  // {"t": "<marker><filler...>"}; `filler` is one character whose session text is its escape.
  json probe = {{"t", ""}};
  // The text around an empty value, {"t": ""}, is 9 characters, and the marker is 15. A session
  // therefore carries the marker from a length of 24 on; the 10-character case is just one filler
  // character.
  const std::size_t frame = ss::_session_text(probe).size();
  std::string value = length >= frame + MARKER.size() ? MARKER : "";
  json session = {{"t", value}};
  // The length is measured on the session text, where one filler may count as 6 or 12 characters.
  // The target is met exactly only if the remainder divides evenly: (2400 - 24) / 6 = 396 and
  // (5004 - 24) / 12 = 415.
  while (ss::_session_text(session).size() < length) {
    value += filler;
    session["t"] = value;
  }
  return session;
}

TEST_F(SecretServiceSession, WithoutASecretServiceNothingIsKept) {
  // A running keyring would make this case meaningless, for instance when the tests are shuffled,
  // so it is skipped then.
  if (keyring_) GTEST_SKIP() << "the keyring is already running";
  EXPECT_EQ(system_vault().current_backend().kind, Kind::none);
  const json session = {{"token", MARKER}};
  ss::save_session(session);
  // With no backend the save leaves nothing behind, neither in a vault nor in a file that a load
  // could pick up.
  EXPECT_FALSE(ss::load_session().has_value());
  ss::clear_session();
  const std::string log = diag_log();
  EXPECT_NE(log.find("[session_store] save: no secure backend \xe2\x80\x94 session NOT persisted"), std::string::npos);
  EXPECT_NE(log.find("[session_store] load: no secure backend"), std::string::npos);
  expect_no_plain_copy();
}

TEST_F(SecretServiceSession, TheVaultRoundTripsAnyTextAndReportsAbsentEntries) {
  start_keyring();
  auto& vault = system_vault();
  const auto backend = vault.current_backend();
  ASSERT_EQ(backend.kind, Kind::secret_service_libsecret);
  const std::string text = "caf\xc3\xa9 \xf0\x9f\x98\x80 " + MARKER;
  vault.write(backend, "zentu.e2e.raw", "acct", text);
  EXPECT_TRUE(vault.read(backend, "zentu.e2e.raw", "acct") == text);
  // The same service with another account is a separate entry.
  EXPECT_FALSE(vault.read(backend, "zentu.e2e.raw", "other").has_value());
  vault.write(backend, "zentu.e2e.raw", "acct", "replaced");
  EXPECT_EQ(vault.read(backend, "zentu.e2e.raw", "acct"), std::optional<std::string>("replaced"));
  EXPECT_TRUE(vault.remove(backend, "zentu.e2e.raw", "acct"));
  // remove reports whether there was something to remove, so the second call gives false.
  EXPECT_FALSE(vault.remove(backend, "zentu.e2e.raw", "acct"));
  EXPECT_FALSE(vault.read(backend, "zentu.e2e.raw", "acct").has_value());
}

TEST_F(SecretServiceSession, SessionsRoundTripWholeAndChunked) {
  start_keyring();
  auto& vault = system_vault();
  const auto backend = vault.current_backend();
  struct Case {
    std::size_t length;
    std::string filler;
    std::size_t chunks;
  };
  // A text of up to 1000 characters is stored whole, shown here as 0 chunks; a longer one is split
  // into pieces of 1000, rounded up, so 1001 gives 2 and 5004 gives 6. The escaped text is what
  // counts: the "é" session is only 816 bytes as UTF-8 but 2400 characters escaped, hence 3
  // chunks.
  const Case cases[] = {
      {10, "x", 0},
      {1000, "x", 0},
      {1001, "x", 2},
      {20000, "x", 20},
      {2400, "\xc3\xa9", 3},          // six characters per "é"
      {5004, "\xf0\x9f\x98\x80", 6},  // twelve per character above U+FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const json session = session_of_length(c.length, c.filler);
    ASSERT_EQ(ss::_session_text(session).size(), c.length);
    ss::save_session(session);
    const auto main = vault.read(backend, ss::SERVICE, ss::ACCOUNT);
    ASSERT_TRUE(main.has_value());
    if (c.chunks == 0) {
      EXPECT_TRUE(*main == ss::_session_text(session));
    } else {
      // For a split session the main entry holds only the number of chunks, and the pieces lie
      // under numbered services from 0 to count - 1.
      EXPECT_EQ(*main, "{\"chunks\": " + std::to_string(c.chunks) + "}");
      EXPECT_TRUE(vault.read(backend, ss::_chunk_service(static_cast<int>(c.chunks) - 1), ss::ACCOUNT).has_value());
    }
    const auto loaded = ss::load_session();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded == session);

    ss::clear_session();
    EXPECT_FALSE(ss::load_session().has_value());
    EXPECT_FALSE(vault.read(backend, ss::SERVICE, ss::ACCOUNT).has_value());
    // Clearing has to remove each piece as well as the main entry, or parts of an old session
    // would stay in the keyring.
    for (std::size_t i = 0; i < c.chunks; ++i) {
      EXPECT_FALSE(vault.read(backend, ss::_chunk_service(static_cast<int>(i)), ss::ACCOUNT).has_value());
    }
  }
  expect_no_plain_copy();
}

TEST_F(SecretServiceSession, ALegacyFileMovesIntoTheVault) {
  start_keyring();
  // 1500 characters is over the limit for a single entry, so the move also goes through the
  // chunked form.
  const json session = session_of_length(1500, "x");
  testsupport::write_file(home() / ".corvaz" / "session.json", session.dump());
  const auto loaded = ss::load_session();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded == session);
  EXPECT_FALSE(std::filesystem::exists(home() / ".corvaz" / "session.json"));
  // The file is gone by now, so this second load can only be served from the vault.
  const auto again = ss::load_session();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == session);
  ss::clear_session();
  expect_no_plain_copy();
}

}  // namespace
