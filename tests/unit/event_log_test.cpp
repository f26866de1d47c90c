#include "core/event_log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <set>
#include <thread>

#include "platform/os.h"
#include "support/test_env.h"
#include "util/line_ends.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

namespace el = core::event_log;
using json = nlohmann::ordered_json;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

bool on_windows() { return platform::os::current_os() == platform::os::Os::windows; }

// The log is a text file: its lines end in CR LF on Windows.
std::string on_disk(const std::string& text) { return on_windows() ? util::crlf_newlines(text) : text; }

// Points the event log at a temporary folder for one test.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = el::LOG_PATH;
    // Neither "home" nor ".corvaz" exists yet, so record() has to create both.
    el::LOG_PATH = dir.path() / "home" / ".corvaz" / "event_log.jsonl";
  }
  void TearDown() override { el::LOG_PATH = saved_; }

  // A missing file gives an empty list. On Windows each line must end in CR, which is then
  // stripped so that callers compare the same text everywhere.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(el::LOG_PATH)) return out;
    std::istringstream in(testsupport::read_file(el::LOG_PATH));
    for (std::string line; std::getline(in, line);) {
      if (on_windows()) {
        // The empty check comes first because back() on an empty string is undefined.
        EXPECT_EQ(line.empty() ? '\0' : line.back(), '\r') << line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
      }
      out.push_back(line);
    }
    return out;
  }

  testsupport::TempDir dir;

 private:
  std::filesystem::path saved_;
};

using ScopedTz = testsupport::ScopedTimeZone;

TEST(EventLogStamp, LocalTimeWithMicrosecondsAndNumericOffset) {
  // 2026-01-15T10:20:30Z plus a fraction.
  const system_clock::time_point base{seconds{1768472430}};
  struct Case {
    const char* tz;
    long long micros;
    const char* expected;
  };
  // POSIX TZ offsets count westwards, so their sign is the reverse of the printed one: "IST-5:30"
  // gives 10:20:30 + 5:30 = 15:50:30+05:30, and "NST+3:30" gives 06:50:30-03:30.
  const Case cases[] = {
      {"UTC0", 123456, "2026-01-15T10:20:30.123456+00:00"},
      {"UTC0", 0, "2026-01-15T10:20:30+00:00"},  // whole second: no fraction
      {"UTC0", 7, "2026-01-15T10:20:30.000007+00:00"},
      {"IST-5:30", 500000, "2026-01-15T15:50:30.500000+05:30"},
      {"NST+3:30", 1, "2026-01-15T06:50:30.000001-03:30"},
      {"PST+8", 999999, "2026-01-15T02:20:30.999999-08:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 0, "2026-01-15T11:20:30+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(el::_stamp(base + microseconds{c.micros}), c.expected);
  }
  // The offset in force at that moment: summer time in the same zone. Windows' C library reads
  // no rules of change in TZ, so only the zone's standard offset means anything there.
  if (on_windows()) return;
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // This is 10:20:30 UTC on 15 July, shown two hours later instead of one.
  EXPECT_EQ(el::_stamp(system_clock::time_point{seconds{1784110830}}), "2026-07-15T12:20:30+02:00");
}

TEST(EventLogLine, AtComesFirstAndTheLineIsCompactAscii) {
  const json event = {{"type", "upload_done"}, {"file", "caf\xc3\xa9 \xf0\x9f\x98\x80.mp4"}, {"n", 3},
                      {"meta", {{"a", json::array({1, 2.5, nullptr})}, {"b", json::object()}}}};
  EXPECT_EQ(el::_entry_line(event, "2026-01-15T10:20:30+00:00"),
            on_disk("{\"at\": \"2026-01-15T10:20:30+00:00\", \"type\": \"upload_done\", "
                    "\"file\": \"caf\\u00e9 \\ud83d\\ude00.mp4\", \"n\": 3, "
                    "\"meta\": {\"a\": [1, 2.5, null], \"b\": {}}}\n"));
  // The event's own "at" wins and keeps the first place.
  EXPECT_EQ(el::_entry_line(json{{"type", "x"}, {"at", "page time"}}, "stamp"),
            on_disk("{\"at\": \"page time\", \"type\": \"x\"}\n"));
}

TEST_F(EventLog, RecordAppendsLinesAndMakesTheWholeFolderChain) {
  el::record(json{{"type", "a"}});
  el::record(json{{"type", "b"}, {"at", 5}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  const json first = json::parse(got[0]);
  EXPECT_EQ(first.begin().key(), "at");
  EXPECT_EQ(first["type"], "a");
  // The event's own "at" is kept as the number 5, neither checked nor turned into text.
  EXPECT_EQ(got[1], "{\"at\": 5, \"type\": \"b\"}");
}

TEST_F(EventLog, ANonObjectEventWritesNothing) {
  for (const json& event : {json("text"), json(1), json::array({1}), json(nullptr)}) el::record(event);
  EXPECT_FALSE(std::filesystem::exists(el::LOG_PATH));
  // An unwritable place drops the event quietly.
  el::LOG_PATH = "/proc/zentu-no-such-folder/event_log.jsonl";
  // The test passes as long as no exception leaves record(). TearDown still restores the saved
  // path.
  el::record(json{{"type", "lost"}});
}

TEST_F(EventLog, ConcurrentRecordsAddWholeLinesOnly) {
  constexpr int threads = 16;
  constexpr int per_thread = 100;
  const std::string padding(3000, 'p');  // lines well above a pipe buffer's atomic size
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) el::record(json{{"thread", t}, {"i", i}, {"pad", padding}});
    });
  }
  for (auto& thread : pool) thread.join();
  const auto got = lines();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * per_thread));
  std::set<std::pair<int, int>> seen;
  for (const auto& line : got) {
    const json entry = json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded());
    ASSERT_EQ(entry["pad"], padding);
    seen.insert({entry["thread"].get<int>(), entry["i"].get<int>()});
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

#ifndef _WIN32
// The file-size limit of the process makes the system cut writes short at a chosen length, as a
// disk filled to the last byte does (a short write, then an error), without a disk to fill.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_signal_)(int) = SIG_DFL;
};

// An event the disk has no room for leaves the file as it was, so the next one, once there is
// room again, is a whole line of its own.
TEST_F(EventLog, AnAppendCutShortIsTakenBack) {
  const std::string padding(200, 'p');
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
    SCOPED_TRACE(room);
    std::filesystem::remove(el::LOG_PATH);
    el::record(json{{"type", "first"}});
    const std::string before = testsupport::read_file(el::LOG_PATH);
    {
      FileSizeLimit full(before.size() + room);
      el::record(json{{"type", "lost"}, {"pad", padding}});
    }
    EXPECT_EQ(testsupport::read_file(el::LOG_PATH), before);
    el::record(json{{"type", "after"}});
    const auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(json::parse(got[1])["type"], "after");
  }
}

// Threads appending while the disk fills up: each line is kept whole or not at all, and taking
// one back never cuts into another thread's line.
TEST_F(EventLog, ConcurrentAppendsOnAFillingDiskLeaveWholeLines) {
  el::record(json{{"type", "first"}});
  constexpr int threads = 8;
  constexpr int per_thread = 50;
  const std::string padding(500, 'p');
  {
    FileSizeLimit full(testsupport::read_file(el::LOG_PATH).size() + 20 * 550);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) el::record(json{{"thread", t}, {"i", i}, {"pad", padding}});
      });
    }
    for (auto& thread : pool) thread.join();
  }
  el::record(json{{"type", "after"}});
  const auto got = lines();
  ASSERT_GT(got.size(), 2u);
  ASSERT_LT(got.size(), static_cast<std::size_t>(threads * per_thread)) << "the limit never cut an append";
  for (const auto& line : got) {
    const json entry = json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line;
    if (entry.contains("pad")) {
      EXPECT_EQ(entry["pad"], padding);
    }
  }
  EXPECT_EQ(json::parse(got.back())["type"], "after");
}
#endif

}  // namespace
