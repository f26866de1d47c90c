// The login-session store against a fake vault. Sessions are compared with EXPECT_TRUE(a == b)
// so that a failing case never prints session text.
#include "core/session_store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "fakes/fake_vault.h"
#include "platform/os.h"
#include "support/test_env.h"

namespace {

namespace ss = core::session_store;
using fakes::FakeVault;
using json = nlohmann::ordered_json;
using platform::vault::Backend;
using platform::vault::Kind;

// First part of the key of the main entry. Chunk entries append a dot and a zero-based index, as
// in MAIN + ".0", and all of them use "session" as the second part.
const std::string MAIN = "network.brelt.corvaz";
const std::string SECRET = "tok-SECRET-7f3a";  // must never reach a log line or a plain file

const bool kOnWindows = platform::os::current_os() == platform::os::Os::windows;
// The diagnostic log's line end on this system.
const std::string EOL = kOnWindows ? "\r\n" : "\n";

// A session whose text is exactly `length` characters: {"token": "tok-...xxx"}.
json session_of_length(std::size_t length) {
  // The frame around the value takes 13 characters, so length must be at least 13 or the unsigned
  // subtraction wraps. From 28 up the value begins with the whole of SECRET, followed by padding.
  const std::size_t overhead = std::string("{\"token\": \"\"}").size();
  std::string value = SECRET;
  value.resize(length - overhead, 'x');
  return json{{"token", value}};
}

// Where the diagnostic log is kept under a home folder: on Windows in the local application data
// folder, which the tests point into the home folder too.
std::filesystem::path log_folder_in(const std::filesystem::path& home) {
  return home / (kOnWindows ? "Corvaz" : ".corvaz");
}

// Gives each test its own temporary home, log folder and vault. Tests that need a clean vault per
// case make a local FakeVault instead, but they still share this home, so log lines and the legacy
// file carry over between cases unless removed.
class SessionStore : public ::testing::Test {
 protected:
  SessionStore() {
    if (kOnWindows) local_app_data.emplace("LOCALAPPDATA", home.path().string());
  }

  // Runs after each test in this fixture, so a test that leaves a legacy file holding SECRET in
  // the data folder fails here even if its own checks passed.
  void TearDown() override {
    // No session text in the diagnostic log or in any plain file of the data folder.
    for (const auto& dir : {home.data_dir(), log_folder_in(home.path())}) {
      // The directory iterator throws on a missing folder, and a test that logs nothing may never
      // have created one.
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const auto text = testsupport::read_file(entry.path());
        // Compares positions rather than texts, so a failure prints an offset and a path but not
        // the file's content.
        EXPECT_EQ(text.find(SECRET), std::string::npos) << "session text found in " << entry.path();
      }
    }
  }

  std::filesystem::path log_path() const { return log_folder_in(home.path()) / "startup.log"; }

  // A missing file reads as empty text, so comparing with "" covers both no log file and an empty
  // one.
  std::string log() const {
    const auto path = log_path();
    return std::filesystem::exists(path) ? testsupport::read_file(path) : "";
  }

  std::filesystem::path legacy() const { return home.data_dir() / "session.json"; }

  void write_legacy(const std::string& text) const { testsupport::write_file(legacy(), text); }

  testsupport::TempHome home;
  // Declared after home, so it is destroyed first and the variable is restored before the
  // temporary home goes away.
  std::optional<testsupport::ScopedEnv> local_app_data;
  FakeVault vault;
};

TEST_F(SessionStore, RoundTripsAndChunksAtOneThousandCharacters) {
  struct Case {
    std::size_t length;
    std::size_t chunks;  // 0: stored whole in the main entry
  };
  // The lengths sit on both sides of each boundary: 1000 still fits the main entry, 1001 needs two
  // chunks (1000 + 1), and 2001 needs three (1000 + 1000 + 1).
  for (const Case c : {Case{10 + 13, 0}, Case{1000, 0}, Case{1001, 2}, Case{2000, 2}, Case{2001, 3}, Case{20000, 20}}) {
    SCOPED_TRACE(c.length);
    FakeVault v;
    const json session = session_of_length(c.length);
    ASSERT_EQ(ss::_session_text(session).size(), c.length);
    ss::save_session(v, session);
    const auto main = v.stored(MAIN, "session");
    ASSERT_TRUE(main.has_value());
    if (c.chunks == 0) {
      EXPECT_TRUE(*main == ss::_session_text(session));
      EXPECT_EQ(v.entry_count(), 1u);
    } else {
      EXPECT_EQ(*main, "{\"chunks\": " + std::to_string(c.chunks) + "}");
      std::vector<std::string> expected_ops;
      for (std::size_t i = 0; i < c.chunks; ++i) {
        const auto chunk = v.stored(MAIN + "." + std::to_string(i), "session");
        ASSERT_TRUE(chunk.has_value());
        // Every chunk but the last is full. For 2001 characters in 3 chunks the last holds 2001 -
        // 1000 * 2 = 1.
        const std::size_t want = i + 1 < c.chunks ? 1000 : c.length - 1000 * (c.chunks - 1);
        EXPECT_EQ(chunk->size(), want);
        expected_ops.push_back("write " + MAIN + "." + std::to_string(i));
      }
      expected_ops.push_back("write " + MAIN);  // the header only after the last chunk
      EXPECT_EQ(v.operations(), expected_ops);
    }
    // Loading comes after the check of the operations, because reads are recorded in the same
    // list.
    const auto loaded = ss::load_session(v);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded == session);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(SessionStore, SessionTextIsAsciiWithEscapesCountingTowardTheLimit) {
  // "é" is written as \u00e9 (6 characters), "😀" as a surrogate pair (12).
  const json session = {{"name", "\xc3\xa9\xf0\x9f\x98\x80"}, {"token", SECRET}, {"n", 1.5}, {"a", {1, nullptr}}};
  EXPECT_EQ(ss::_session_text(session),
            "{\"name\": \"\\u00e9\\ud83d\\ude00\", \"token\": \"" + SECRET + "\", \"n\": 1.5, \"a\": [1, null]}");

  // 166 characters of "é" (996) plus the frame make a session text just over 1000 characters.
  std::string many;
  for (int i = 0; i < 166; ++i) many += "\xc3\xa9";
  const json wide = {{"t", many}};
  // The frame {"t": ""} takes 9 characters, which makes 1005. The raw UTF-8 would be only 332 + 9
  // = 341 bytes, so the two chunks expected below show that the limit applies to the escaped text.
  ASSERT_EQ(ss::_session_text(wide).size(), 996u + 9u);
  ss::save_session(vault, wide);
  EXPECT_EQ(vault.stored(MAIN, "session"), std::optional<std::string>("{\"chunks\": 2}"));
  const auto loaded = ss::load_session(vault);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded == wide);
}

TEST_F(SessionStore, ChoosesTheFirstAllowedMemberOfAChain) {
  // The refused plain-file member comes first and is passed over; of the two allowed members the
  // earlier one wins. The list of addressed backends must hold just that one name, neither the
  // chain nor the later member.
  vault.set_backend(Backend{Kind::chain,
                            "chain",
                            {Backend{Kind::plain_file, "plain", {}}, Backend{Kind::kwallet, "kwallet", {}},
                             Backend{Kind::secret_service_dbus, "dbus", {}}}});
  ss::save_session(vault, json{{"token", SECRET}});
  EXPECT_EQ(vault.addressed(), std::vector<std::string>{"kwallet"});
}

TEST_F(SessionStore, WithoutAnAllowedBackendNothingIsKeptAndTheLegacyFileGoes) {
  // A chain is refused when no member of it is allowed, which includes a chain without members.
  const std::vector<Backend> refused = {
      Backend{Kind::none, "none", {}},
      Backend{Kind::plain_file, "plain", {}},
      Backend{Kind::encrypted_file, "encrypted", {}},
      Backend{Kind::chain, "chain", {Backend{Kind::plain_file, "plain", {}}, Backend{Kind::none, "fail", {}}}},
      Backend{Kind::chain, "empty chain", {}},
  };
  for (const auto& backend : refused) {
    SCOPED_TRACE(backend.name);
    FakeVault v;
    v.set_backend(backend);
    // The home is shared by all cases, so the old log is removed to make the line count below
    // apply to one backend.
    std::filesystem::remove(log_path());

    // Each of the three calls deletes the legacy file by itself, so it has to be written anew
    // before every one.
    write_legacy("{\"token\": \"" + SECRET + "\"}");
    ss::save_session(v, json{{"token", SECRET}});
    EXPECT_FALSE(std::filesystem::exists(legacy()));

    write_legacy("{\"token\": \"" + SECRET + "\"}");
    EXPECT_FALSE(ss::load_session(v).has_value());
    EXPECT_FALSE(std::filesystem::exists(legacy()));

    write_legacy("{\"token\": \"" + SECRET + "\"}");
    ss::clear_session(v);
    EXPECT_FALSE(std::filesystem::exists(legacy()));

    // Not even a read may reach the vault when its backend is refused.
    EXPECT_TRUE(v.operations().empty());
    EXPECT_EQ(v.entry_count(), 0u);
    const std::string text = log();
    EXPECT_NE(text.find("  [session_store] save: no secure backend \xe2\x80\x94 session NOT persisted" + EOL),
              std::string::npos);
    EXPECT_NE(text.find("  [session_store] load: no secure backend" + EOL), std::string::npos);
    // Two lines: clear logs none of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  }
}

TEST_F(SessionStore, AFailingBackendQueryIsLoggedByTypeNameOnly) {
  // The failed query is treated as having no allowed backend, so the load goes on to log its usual
  // refusal as a second line after the one naming the error type.
  vault.fail_backend_query();
  EXPECT_FALSE(ss::load_session(vault).has_value());
  const std::string text = log();
  const auto first = text.find(EOL);
  ASSERT_NE(first, std::string::npos);
  const std::string line = text.substr(0, first);
  // "YYYY-MM-DDTHH:MM:SS  [session_store] no secure keyring backend: VaultError"
  ASSERT_EQ(line.size(), 19u + 2u + std::string("[session_store] no secure keyring backend: VaultError").size());
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line.substr(19), "  [session_store] no secure keyring backend: VaultError");
  EXPECT_NE(text.find("[session_store] load: no secure backend" + EOL), std::string::npos);
}

TEST_F(SessionStore, ReadFailuresAreLoggedAndGiveNoSession) {
  // The main entry, and then a chunk entry, cannot be read.
  for (const std::string& failing : {MAIN, MAIN + ".1"}) {
    SCOPED_TRACE(failing);
    FakeVault v;
    // 2500 characters make chunks 0 to 2, so failing on ".1" stops the load in the middle of a
    // session. The save has to come before the failure is set up.
    ss::save_session(v, session_of_length(2500));
    v.fail_read_of(failing);
    std::filesystem::remove(log_path());
    write_legacy("{}");
    // The legacy file is no fallback for a vault that cannot be read: the load gives nothing, yet
    // the file is deleted.
    EXPECT_FALSE(ss::load_session(v).has_value());
    EXPECT_FALSE(std::filesystem::exists(legacy()));
    const std::string text = log();
    EXPECT_NE(text.find("  [session_store] load: keychain read failed: VaultError vault refused read" + EOL),
              std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
}

TEST_F(SessionStore, InvalidChunkHeadersReadNoChunk) {
  // The count must be a JSON integer within range. 2.0 and 2e0 parse as floating-point numbers and
  // are refused despite their whole value, and true does not pass for 1.
  for (const char* header : {"{\"chunks\": 0}", "{\"chunks\": 33}", "{\"chunks\": -1}", "{\"chunks\": \"3\"}",
                                   "{\"chunks\": 2.5}", "{\"chunks\": 2.0}", "{\"chunks\": 2e0}", "{\"chunks\": true}",
                                   "{\"chunks\": null}"}) {
    SCOPED_TRACE(header);
    FakeVault v;
    v.put(MAIN, "session", header);
    // These entries make a wrongly accepted header visible: with true taken as 1, chunk 0 alone
    // would load as an empty session, and any chunk access would show up in the operations.
    for (int i = 0; i < 3; ++i) v.put(MAIN + "." + std::to_string(i), "session", "{}");
    EXPECT_FALSE(ss::load_session(v).has_value());
    EXPECT_EQ(v.operations(), std::vector<std::string>{"read " + MAIN});
  }
  EXPECT_EQ(log(), "");
}

TEST_F(SessionStore, AMissingChunkGivesNoSessionAfterReadingAllChunks) {
  vault.put(MAIN, "session", "{\"chunks\": 3}");
  // The pieces are cut at places where none is valid JSON by itself; only joined in index order do
  // they form {"a": "b", "c": 1}.
  vault.put(MAIN + ".0", "session", "{\"a\": ");
  vault.put(MAIN + ".2", "session", "1}");
  EXPECT_FALSE(ss::load_session(vault).has_value());
  // The gap at index 1 does not end the loop: index 2 is still read before the load gives up.
  EXPECT_EQ(vault.operations(), (std::vector<std::string>{"read " + MAIN, "read " + MAIN + ".0", "read " + MAIN + ".1",
                                                          "read " + MAIN + ".2"}));
  vault.put(MAIN + ".1", "session", "\"b\", \"c\": ");
  const auto loaded = ss::load_session(vault);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->dump(), "{\"a\":\"b\",\"c\":1}");
  EXPECT_EQ(log(), "");
}

TEST_F(SessionStore, WhatTheMainEntryHoldsDecidesTheSession) {
  struct Case {
    const char* main;
    const char* chunk0;  // nullptr: no chunk entry
    std::optional<std::string> expected;  // compact dump of the loaded session
  };
  // An object counts as a header only when "chunks" is its sole key; with a second key it is an
  // ordinary session. Whatever the route, the final text must parse to an object, and an empty
  // object is a valid session.
  const Case cases[] = {
      {"{\"chunks\": 1, \"token\": \"t\"}", nullptr, "{\"chunks\":1,\"token\":\"t\"}"},  // not a header
      {"{\"chunks\": 1}", nullptr, std::nullopt},  // a session of only "chunks" reads as a header
      {"[1, 2]", nullptr, std::nullopt},
      {"\"text\"", nullptr, std::nullopt},
      {"42", nullptr, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"not json {", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"{\"chunks\": 1}", "[1, 2]", std::nullopt},  // joined text is not an object
      {"{\"chunks\": 1}", "{\"b\": 2", std::nullopt},
      {"{}", nullptr, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    FakeVault v;
    v.put(MAIN, "session", c.main);
    if (c.chunk0) v.put(MAIN + ".0", "session", c.chunk0);
    const auto loaded = ss::load_session(v);
    // Has to be an ASSERT: the branch below dereferences the expected value whenever a session was
    // loaded.
    ASSERT_EQ(loaded.has_value(), c.expected.has_value());
    if (loaded) {
      EXPECT_EQ(loaded->dump(), *c.expected);
    }
  }
  EXPECT_EQ(log(), "");
}

TEST_F(SessionStore, NonObjectSessionsAreStoredAsTextAndLoadAsNone) {
  ss::save_session(vault, json{{"chunks", 1}});
  EXPECT_EQ(vault.stored(MAIN, "session"), std::optional<std::string>("{\"chunks\": 1}"));
  EXPECT_FALSE(ss::load_session(vault).has_value());

  // Saving accepts any JSON value and writes its text; the demand for an object is made only on
  // loading.
  ss::save_session(vault, json::array({1, "two"}));
  EXPECT_EQ(vault.stored(MAIN, "session"), std::optional<std::string>("[1, \"two\"]"));
  EXPECT_FALSE(ss::load_session(vault).has_value());
}

TEST_F(SessionStore, AFailingWriteIsLoggedAndKeepsWhatWasWritten) {
  // An older session already in the main entry shows what a broken save leaves behind. Since the
  // header is written last, the failure at chunk 1 stops before it, and the old text stays
  // loadable.
  vault.put(MAIN, "session", "{\"old\": 1}");
  vault.fail_write_of(MAIN + ".1");
  write_legacy("{}");
  ss::save_session(vault, session_of_length(2500));
  EXPECT_EQ(vault.operations(), (std::vector<std::string>{"write " + MAIN + ".0", "write " + MAIN + ".1"}));
  EXPECT_TRUE(vault.stored(MAIN + ".0", "session").has_value());
  EXPECT_EQ(vault.stored(MAIN, "session"), std::optional<std::string>("{\"old\": 1}"));
  // The legacy file goes even though the new session was not fully stored.
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_NE(log().find("  [session_store] save: keychain write failed: VaultError vault refused write" + EOL),
            std::string::npos);
}

TEST_F(SessionStore, LegacyFileIsDeletedUnreadWhenTheVaultHoldsASession) {
  const json in_vault = {{"token", SECRET}, {"from", "vault"}};
  ss::save_session(vault, in_vault);
  // This is a usable session too, so the "from" field tells which source the load took.
  write_legacy("{\"from\": \"file\"}");
  const auto loaded = ss::load_session(vault);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded == in_vault);
  EXPECT_FALSE(std::filesystem::exists(legacy()));
}

TEST_F(SessionStore, LegacyFileIsMigratedOnceIntoTheVault) {
  // 40 characters migrate into the main entry alone, 1500 into a header with two chunks.
  for (const std::size_t length : {std::size_t{40}, std::size_t{1500}}) {
    SCOPED_TRACE(length);
    FakeVault v;
    const json session = session_of_length(length);
    write_legacy(session.dump(2));  // earlier versions wrote their own layout
    const auto loaded = ss::load_session(v);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded == session);
    EXPECT_FALSE(std::filesystem::exists(legacy()));
    // Compares two booleans: the main entry must mention "chunks" exactly when the session exceeds
    // 1000 characters. A missing entry counts as empty text and so fails the longer case.
    EXPECT_EQ(v.stored(MAIN, "session").value_or("").find("chunks") != std::string::npos, length > 1000);
    // The file is gone by now, so this second load can only be served from the vault.
    const auto again = ss::load_session(v);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == session);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(SessionStore, UnusableLegacyFilesAreDeletedQuietly) {
#ifndef _WIN32  // Wine, like a Windows account without the privilege, cannot make symbolic links
  // A link is removed without reading its target, which stays.
  const auto target = home.path() / "elsewhere.json";
  testsupport::write_file(target, "{\"token\": \"" + SECRET + "\"}");
  // create_symlink does not make parent folders, so the data folder must exist first.
  std::filesystem::create_directories(home.data_dir());
  std::filesystem::create_symlink(target, legacy());
  EXPECT_FALSE(ss::load_session(vault).has_value());
  // exists() on a path follows links and would report on the target; symlink_status looks at the
  // link itself.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(legacy())));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(vault.entry_count(), 0u);
  std::filesystem::remove(target);
#endif

  // The last text is a valid object behind a UTF-8 byte order mark, which is enough to make the
  // file unusable. None of these texts may leave an entry in the vault.
  for (const char* text : {"not json", "[{\"token\": 1}]", "\"s\"", "", "{\"a\": 1", "\xEF\xBB\xBF{\"token\": 1}"}) {
    SCOPED_TRACE(text);
    write_legacy(text);
    EXPECT_FALSE(ss::load_session(vault).has_value());
    EXPECT_FALSE(std::filesystem::exists(legacy()));
    EXPECT_EQ(vault.entry_count(), 0u);
  }

#ifndef _WIN32  // Windows has no FIFOs in the file system: its named pipes live apart from any folder
  // A FIFO is no file to read: the load does not wait for a writer while it holds the store's
  // lock, and the next call gets the lock.
  ASSERT_EQ(::mkfifo(legacy().c_str(), 0600), 0);
  EXPECT_TRUE(testsupport::returns_despite_fifo(legacy(), [&] { EXPECT_FALSE(ss::load_session(vault).has_value()); }));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(legacy())));
  EXPECT_EQ(vault.entry_count(), 0u);
  EXPECT_FALSE(ss::load_session(vault).has_value());
#endif

  // The vault refuses the migration's write: no session, no log line, the file still goes.
  vault.fail_write_of(MAIN);
  write_legacy("{\"token\": \"" + SECRET + "\"}");
  EXPECT_FALSE(ss::load_session(vault).has_value());
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_EQ(log(), "");
}

TEST_F(SessionStore, ClearDeletesTheMainEntryThenTheNamedChunks) {
  // The main entry is read before it is removed, because its count tells which chunks to delete: 3
  // covers indices 0 to 2, while the five entries put below reach index 4.
  vault.put(MAIN, "session", "{\"chunks\": 3}");
  for (int i = 0; i < 5; ++i) vault.put(MAIN + "." + std::to_string(i), "session", "x");
  vault.fail_remove_of(MAIN);  // a failing deletion does not stop the next ones
  write_legacy("{}");
  ss::clear_session(vault);
  EXPECT_EQ(vault.operations(), (std::vector<std::string>{"read " + MAIN, "remove " + MAIN, "remove " + MAIN + ".0",
                                                          "remove " + MAIN + ".1", "remove " + MAIN + ".2"}));
  EXPECT_FALSE(vault.stored(MAIN + ".2", "session").has_value());
  EXPECT_TRUE(vault.stored(MAIN + ".3", "session").has_value());  // beyond the header's count
  EXPECT_FALSE(std::filesystem::exists(legacy()));

  FakeVault empty;
  // Without a readable header no chunk count is known, so only the main entry is removed, and the
  // failed read is not logged.
  empty.fail_read_of(MAIN);
  ss::clear_session(empty);
  EXPECT_EQ(empty.operations(), (std::vector<std::string>{"read " + MAIN, "remove " + MAIN}));
  // Chunks 0 to 2 are already gone at this point; clearing again must stay silent.
  ss::clear_session(vault);
  EXPECT_EQ(log(), "");
}

TEST_F(SessionStore, ConcurrentCallsNeverMixChunksOfTwoSessions) {
  // The sessions differ in chunk count, so an interleaved save or load could pair one header with
  // the other's chunks: 3500 characters take four chunks, while 2500 plus 15 for the added key
  // take three.
  const json a = session_of_length(3500);
  json b = session_of_length(2500);
  b["other"] = true;
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Threads 0 and 4 save a, threads 2 and 6 save b, and the four odd ones load.
        if (t % 2 == 0) {
          ss::save_session(vault, t % 4 == 0 ? a : b);
        } else {
          const auto loaded = ss::load_session(vault);
          // No session is an acceptable result, since a load may run before the first save; only a
          // session equal to neither a nor b counts as mixed.
          if (loaded && !(*loaded == a) && !(*loaded == b)) ++mixed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(SessionStore, TheLogFolderIsCreatedWithItsParents) {
  // A home folder that does not exist yet: the first line creates it and the log folder in it.
  const auto deep = home.path() / "a" / "b";
  // Overrides the home set by the fixture for this test only. Being locals, these settings are
  // undone in reverse order at the end of the body, before TearDown looks through the fixture's
  // own home.
  testsupport::ScopedEnv env(kOnWindows ? "USERPROFILE" : "HOME", deep.string());
  std::optional<testsupport::ScopedEnv> local_app_data_too;
  if (kOnWindows) local_app_data_too.emplace("LOCALAPPDATA", deep.string());
  // A refused backend is used because it makes the load write a log line, and that write is what
  // has to create the folders.
  vault.set_backend(Backend{Kind::none, "none", {}});
  ss::load_session(vault);
  const auto path = log_folder_in(deep) / "startup.log";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_NE(testsupport::read_file(path).find("load: no secure backend"), std::string::npos);
}

}  // namespace
