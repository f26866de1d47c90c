// The record-keeping bridge methods, called the way the host calls them: through the method
// table, with the page's argument array, on threads of their own.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "fakes/page_calls.h"
#include "support/test_env.h"
#include "oauth_test_support.h"
#include "platform/os.h"

namespace {

using json = nlohmann::ordered_json;

const bool kOnWindows = platform::os::current_os() == platform::os::Os::windows;

#ifdef _WIN32
// Wine, unlike Windows, lets appenders on append-only handles overwrite each other's data
// (measured: 8 threads of 2 kB appends lose some).
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#endif

// The lines of a record file, split at the line end the program writes on this system (CR LF on
// Windows); an unfinished last line comes back as it is.
std::vector<std::string> record_lines(const std::string& text) {
  const std::string end_of_line = kOnWindows ? "\r\n" : "\n";
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    const auto end = text.find(end_of_line, from);
    lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + end_of_line.size();
  }
  return lines;
}

class ApiRecords : public ::testing::Test {
 protected:
  ApiRecords() {
    if (kOnWindows) local_app_data.emplace("LOCALAPPDATA", home.path().string());
  }

  json call(const std::string& name, const json& args = json::array()) { return fakes::page_call(api, name, args); }

  std::filesystem::path event_log() const { return data.path() / "event_log.jsonl"; }
  std::filesystem::path diag_log() const {
    return (kOnWindows ? home.path() / "Corvaz" : home.data_dir()) / "startup.log";
  }

  // The diagnostic log still goes to the home folder's data folder; on Windows to the local
  // application data folder, which points into the temporary home too.
  testsupport::TempHome home;
  std::optional<testsupport::ScopedEnv> local_app_data;
  testsupport::TempDir data;
  fakes::FakeServices fake{data.path()};
  fakes::FakeVault& vault = fake.vault;
  fakes::RecordingHost& recording_host = fake.host;
  app::api::Api api{fake.services()};
};

TEST_F(ApiRecords, TwoHundredConcurrentUploadRecordsAreAllKept) {
  // Made as the host makes them, all at once on the bridge's call threads: none may be turned
  // away, or the page would upload that file again.
  constexpr int calls = 200;
  std::vector<std::future<platform::bridge::Outcome>> results;
  for (int i = 0; i < calls; ++i) {
    results.push_back(fakes::call_as_host(api, "record_upload", json::array({json{{"id", i}, {"name", "c.mp4"}}})));
  }
  for (auto& result : results) {
    const auto outcome = result.get();
    EXPECT_TRUE(outcome.ok && outcome.value.is_null()) << outcome.value.dump();
  }
  const json history = call("get_upload_history");
  ASSERT_EQ(history.size(), static_cast<std::size_t>(calls));
  std::set<int> ids;
  for (const auto& record : history) ids.insert(record["id"].get<int>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(calls));
  EXPECT_TRUE(call("clear_upload_history").is_null());
  EXPECT_EQ(call("get_upload_history"), json::array());
}

TEST_F(ApiRecords, ConcurrentEventsBecomeWholeLines) {
#ifdef _WIN32
  if (under_wine()) GTEST_SKIP() << "Wine's append-only handles let concurrent appenders overwrite each other";
#endif
  constexpr int calls = 200;
  const std::string detail(2000, 'd');
  std::vector<std::thread> threads;
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] { call("record_event", json::array({json{{"type", "upload"}, {"i", i}, {"detail", detail}}})); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(call("record_event", json::array({"not an object"})).is_null());  // dropped, not rejected
  std::set<int> seen;
  for (const auto& line : record_lines(testsupport::read_file(event_log()))) {
    const json entry = json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << json(line.substr(0, 80)).dump();
    EXPECT_EQ(entry.begin().key(), "at");
    EXPECT_EQ(entry["detail"], detail);
    seen.insert(entry["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(calls));
}

TEST_F(ApiRecords, WithoutASecretServiceTheSessionIsNotKept) {
  // The vault has no allowed back end.
  vault.set_backend(platform::vault::Backend{platform::vault::Kind::none, "none", {}});
  const std::string secret = "tok-api-SECRET-55";
  EXPECT_TRUE(call("save_session", json::array({json{{"token", secret}}})).is_null());
  EXPECT_TRUE(call("get_session").is_null());
  EXPECT_TRUE(call("clear_session").is_null());
  for (const auto& folder : {home.path(), data.path()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(testsupport::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
      }
    }
  }
  EXPECT_EQ(vault.entry_count(), 0u);
  const std::string log = testsupport::read_file(diag_log());
  EXPECT_NE(log.find("[session_store] save: no secure backend"), std::string::npos);
  EXPECT_NE(log.find("[session_store] load: no secure backend"), std::string::npos);
  EXPECT_THROW(call("save_session"), std::invalid_argument);  // a missing argument is rejected
}

#ifndef _WIN32  // Windows has no FIFOs in the file system: its named pipes live apart from any folder
TEST_F(ApiRecords, AFifoInPlaceOfARecordFileNeverBlocksACall) {
  struct Case {
    std::filesystem::path folder;
    const char* file;
    const char* method;
    json args;
    json result;
  };
  const Case cases[] = {
      {data.path(), "upload_history.json", "get_upload_history", json::array(), json::array()},
      {data.path(), "upload_history.json", "record_upload", json::array({json{{"name", "a.mp4"}}}), nullptr},
      {data.path(), "deletion_pending.json", "get_deletion_pending", json::array(), nullptr},
      {data.path(), "deletion_pending.json", "set_deletion_pending", json::array({"ann"}), nullptr},
      {data.path(), "event_log.jsonl", "record_event", json::array({json{{"type", "upload"}}}), nullptr},
      {home.data_dir(), "startup.log", "log_diag", json::array({"page says hello"}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with a FIFO at " + c.file);
    const auto fifo = c.folder / c.file;
    std::filesystem::create_directories(c.folder);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nothing holds the FIFO's other end, which a blocking open would wait for.
    json result;
    EXPECT_TRUE(testsupport::returns_despite_fifo(fifo, [&] { result = call(c.method, c.args); }));
    EXPECT_EQ(result, c.result);
    std::filesystem::remove(fifo);
  }
  // The store's lock was let go: the next call works as ever.
  EXPECT_TRUE(call("set_deletion_pending", json::array({"ann"})).is_null());
  EXPECT_EQ(call("get_deletion_pending"), json({{"username", "ann"}}));
}
#endif

TEST_F(ApiRecords, APathThatIsNotUtf8ComesBackFromTheHistoryAsThePageSentIt) {
  // The page records the path the scan gave it (a byte that is no UTF-8 arrives as \udce9) and
  // later matches the history against a new scan: the text must come back the same.
  const auto page_call = [&](const std::string& message) {
    const auto parsed = platform::bridge::parse_page_call(message);
    EXPECT_TRUE(parsed) << message;
    if (!parsed) return std::string();
    return platform::bridge::settle_script(parsed->id, platform::bridge::call(api, parsed->method, parsed->args));
  };
  const std::string record = R"({"path":"/media/d/caf\udce9.mp4","size":3})";
  EXPECT_NE(page_call(R"({"id":"t:1","method":"record_upload","args":[)" + record + "]}").find("true, null"),
            std::string::npos);
  page_call(R"({"id":"t:2","method":"record_event","args":[{"type":"uploaded","path":"caf\udce9.mp4"}]})");
  const std::string history = page_call(R"({"id":"t:3","method":"get_upload_history","args":[]})");
  EXPECT_NE(history.find("true, [" + record + "]"), std::string::npos) << history;
  // The files stay ASCII text, the byte written as that same escape.
  const std::string file = testsupport::read_file(data.path() / "upload_history.json");
  EXPECT_NE(file.find(R"("path": "/media/d/caf\udce9.mp4")"), std::string::npos) << file;
  const std::string line = testsupport::read_file(event_log());
  EXPECT_NE(line.find(R"("path": "caf\udce9.mp4"})"), std::string::npos) << line;
}

TEST_F(ApiRecords, ATextWithALoneSurrogateIsRefusedNamingItsArgumentAndNothingIsKept) {
  // Half of an emoji that the page cut off: each call settles, refused, and changes nothing.
  EXPECT_TRUE(call("clear_network_log").is_null());
  struct Case {
    const char* method;
    const char* args;  // as JSON.stringify writes them
    const char* named;
  };
  const Case cases[] = {
      {"record_upload", R"([{"path":"/media/d/a\ud83dz.mp4","size":3}])", R"(record ... \ud83d)"},
      {"list_files", R"(["/media/d/\ud800"])", R"(path ... \ud800)"},
      {"set_deletion_pending", R"(["ann\udc41"])", R"(username ... \udc41)"},
      {"delete_footage", R"([["/media/d/ok.mp4", "/media/d/\udfff.mp4"]])", R"(paths ... \udfff)"},
      {"log_backend_call", R"([{"url":"https://x/\ud83d"}])", R"(entry ... \ud83d)"},
  };
  for (const auto& c : cases) {
    const std::string message = std::string(R"({"id":"t:1","method":")") + c.method + R"(","args":)" + c.args + "}";
    SCOPED_TRACE(message);
    const auto parsed = platform::bridge::parse_page_call(message);
    ASSERT_TRUE(parsed);
    const auto out = platform::bridge::call(api, parsed->method, parsed->args);
    ASSERT_FALSE(out.ok);
    const std::string named = c.named;
    const auto gap = named.find(" ... ");
    EXPECT_EQ(out.value["message"], named.substr(0, gap) + " must hold whole characters only, not the lone surrogate " +
                                        named.substr(gap + 5));
  }
  EXPECT_EQ(call("get_upload_history"), json::array());
  EXPECT_TRUE(call("get_deletion_pending").is_null());
  EXPECT_EQ(call("get_network_log"), json::array());
}

TEST_F(ApiRecords, DeletionFlagRoundTrip) {
  EXPECT_TRUE(call("get_deletion_pending").is_null());
  EXPECT_TRUE(call("set_deletion_pending", json::array({"ann"})).is_null());
  EXPECT_EQ(call("get_deletion_pending"), json({{"username", "ann"}}));
  EXPECT_TRUE(call("clear_deletion_pending").is_null());
  EXPECT_TRUE(call("get_deletion_pending").is_null());
}

TEST_F(ApiRecords, NetworkLogAndItsWindowShareThisBridge) {
  EXPECT_TRUE(call("clear_network_log").is_null());
  EXPECT_TRUE(call("log_backend_call", json::array({json{{"method", "GET"}, {"url", "https://x/"}, {"status", 200}}})).is_null());
  EXPECT_THROW(call("log_backend_call", json::array({"text"})), std::invalid_argument);
  const json log = call("get_network_log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_TRUE(call("clear_network_log").is_null());
  EXPECT_EQ(call("get_network_log"), json::array());

  EXPECT_TRUE(call("open_network_log_window").is_null());
  EXPECT_TRUE(call("open_network_log_window").is_null());
  ASSERT_EQ(recording_host.created.size(), 1u);
  EXPECT_EQ(recording_host.created[0].bridge, &api);
  EXPECT_EQ(recording_host.made[0]->shows, 1);
  EXPECT_THROW(call("open_network_log_window", json::array({1})), std::invalid_argument);
}

}  // namespace
