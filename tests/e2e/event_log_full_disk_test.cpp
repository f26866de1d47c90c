// The event log of the real program on a data folder that fills up: a small tmpfs mounted over
// ~/.corvaz and filled to the last byte while the page records events through the bridge.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include "fixtures/app_instance.h"
#include "support/test_env.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A tmpfs of its own at `at` for the object's life.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    if (::mount("zentu-full", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const std::string& error() const { return error_; }

  // Writes `filler` until the disk refuses even one more byte.
  void fill(const fs::path& filler) const {
    std::error_code error;
    util::File file = util::File::open(filler, {.write = true, .create = true, .truncate = true}, error);
    ASSERT_FALSE(error) << error.message();
    for (std::size_t piece = 64 * 1024; piece > 0;) {
      if (file.write_all(std::string(piece, 'f'))) piece /= 2;
    }
    ASSERT_TRUE(file.write_all("f")) << "the disk still takes bytes";
  }

 private:
  fs::path at_;
  std::string error_;
};

class EventLogFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root (CI runs the tests as root)";
    ASSERT_FALSE(testsupport::virtual_display().empty()) << "Xvfb did not start";
    disk_ = std::make_unique<SmallDisk>(app_.data_dir());
    ASSERT_EQ(disk_->error(), "") << "tmpfs mount";
    app_.drive_stand_in_page(control_);
    program_ = app_.launch();
    ASSERT_TRUE(control_.wait_ready()) << app_.log();
  }
  void TearDown() override {
    if (program_) {
      EXPECT_TRUE(app_.close_windows());
      EXPECT_EQ(program_->wait(30s).status, 0);
    }
    program_.reset();
    disk_.reset();
  }

  void record(const json& event) {
    const auto r = control_.eval("zentu.api.record_event(" + event.dump() + ")");
    ASSERT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no answer");
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_file(app_.data_dir() / "event_log.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testsupport::ControlServer control_;
  testsupport::AppInstance app_;
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<testsupport::Launch> program_;
};

// An event larger than the room left in the log's last page is cut short by the full disk; it is
// taken back, so the event after it, once there is room again, is a line of its own.
TEST_F(EventLogFullDisk, AnEventTheDiskCutShortLeavesNoPieceBehind) {
  record({{"type", "first"}});
  const std::string before = testsupport::read_file(app_.data_dir() / "event_log.jsonl");
  const fs::path filler = app_.data_dir() / "filler";
  disk_->fill(filler);
  record({{"type", "lost"}, {"pad", std::string(6000, 'p')}});
  EXPECT_EQ(testsupport::read_file(app_.data_dir() / "event_log.jsonl"), before);
  fs::remove(filler);
  record({{"type", "after"}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u) << testsupport::read_file(app_.data_dir() / "event_log.jsonl");
  EXPECT_EQ(json::parse(got[0])["type"], "first");
  EXPECT_EQ(json::parse(got[1])["type"], "after");
}

}  // namespace
