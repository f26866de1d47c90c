// The wallet link's pure rules: taking an answer, the nonce, the input checks, strict base64,
// the broadcast body, the endpoint table and the filled pages.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/wallet/wallet.h"

namespace pb = core::wallet;
using pb::json;

namespace {

// Gives one answer to a fresh attempt of this kind and returns the result stored for it. accept()
// must return true and set the event even for a body that turns into a failure, so true means that
// the answer was taken, not that the wallet agreed.
json taken(const std::string& kind, const json& body) {
  pb::Attempt attempt(kind);
  EXPECT_TRUE(attempt.accept(body));
  EXPECT_TRUE(attempt.event.is_set());
  return *attempt.result();
}

}  // namespace

TEST(PhantomAccept, AnswersBecomeResults) {
  const std::string long_sig(250, 'S');
  const std::string long_tx(3000, 'T');
  const std::string long_key(300, 'K');
  struct Case {
    std::string kind;
    json body;
    json expected;
  };
  // A non-empty signature wins over a signed transaction, which is passed on only when there is no
  // usable signature. Signatures and details are cut to 200 characters, while the 300-character
  // key and the 3000-character transaction come back whole. An error word such as "denied" becomes
  // "unavailable", and a detail that is not text becomes empty.
  const std::vector<Case> cases = {
      {"connect", {{"publicKey", long_key}}, {{"ok", true}, {"publicKey", long_key}}},
      {"connect", json::object(), {{"ok", false}, {"reason", "unavailable"}, {"detail", ""}}},
      {"connect", {{"signature", "abc"}}, {{"ok", false}, {"reason", "unavailable"}, {"detail", ""}}},
      {"connect", {{"publicKey", ""}}, {{"ok", false}, {"reason", "unavailable"}, {"detail", ""}}},
      {"connect", {{"publicKey", 5}}, {{"ok", false}, {"reason", "unavailable"}, {"detail", ""}}},
      {"sign", {{"signedTransaction", long_tx}, {"signature", long_sig}},
       {{"ok", true}, {"signature", std::string(200, 'S')}}},
      {"sign", {{"signedTransaction", long_tx}}, {{"ok", true}, {"signedTransaction", long_tx}}},
      {"sign", {{"signature", ""}, {"signedTransaction", "x"}}, {{"ok", true}, {"signedTransaction", "x"}}},
      {"sign", {{"publicKey", "K"}}, {{"ok", false}, {"reason", "unavailable"}, {"detail", ""}}},
      {"sign", {{"error", "rejected"}, {"detail", "User said no"}},
       {{"ok", false}, {"reason", "rejected"}, {"detail", "User said no"}}},
      {"connect", {{"error", "denied"}, {"detail", 42}}, {{"ok", false}, {"reason", "unavailable"}, {"detail", ""}}},
      {"connect", {{"error", "unavailable"}, {"detail", nullptr}},
       {{"ok", false}, {"reason", "unavailable"}, {"detail", ""}}},
      {"connect", {{"error", "rejected"}, {"detail", json::array({"x"})}},
       {{"ok", false}, {"reason", "rejected"}, {"detail", ""}}},
      {"connect", {{"error", "rejected"}, {"detail", std::string(250, 'd')}},
       {{"ok", false}, {"reason", "rejected"}, {"detail", std::string(200, 'd')}}},
  };
  for (const auto& c : cases) {
    const json got = taken(c.kind, c.body);
    // The body is cut to 80 characters in the failure message because some cases carry thousands.
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.kind << " " << c.body.dump().substr(0, 80);
  }
}

TEST(PhantomAccept, CutsCountCharactersNotBytes) {
  std::string detail;
  // Each é takes two bytes, so the text has 210 characters in 420 bytes. The limit of 200
  // characters keeps the first 400 bytes; a limit counted in bytes would keep only 100 letters.
  for (int i = 0; i < 210; ++i) detail += "\xC3\xA9";  // é
  const json got = taken("connect", {{"detail", detail}});
  EXPECT_EQ(got["detail"].get<std::string>(), detail.substr(0, 400));
  // The literal is split because c and d are hex digits and would otherwise be read as part of the
  // \x80 escape. The emoji is four bytes but one character, so a cut at three keeps a, b and the
  // whole emoji.
  EXPECT_EQ(pb::_cut("ab\xF0\x9F\x98\x80" "cd", 3), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(pb::_cut("abc", 5), "abc");
}

// Sixteen threads race with different keys and any of them may win, so the test counts the
// accepted answers and then checks that a later answer leaves the stored result as it was.
TEST(PhantomAccept, OnlyTheFirstOfManyConcurrentAnswersIsTaken) {
  pb::Attempt attempt("connect");
  std::atomic<int> taken_count{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is copied because the loop goes on changing it; the attempt and the counter are shared by
    // reference, which is why the counter is atomic.
    threads.emplace_back([&, i] {
      if (attempt.accept({{"publicKey", "key" + std::to_string(i)}})) ++taken_count;
    });
  }
  // Joining first makes the count final, and it keeps the locals alive for as long as a thread
  // refers to them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken_count.load(), 1);
  const json first = *attempt.result();
  EXPECT_FALSE(attempt.accept({{"publicKey", "later"}}));
  EXPECT_EQ(*attempt.result(), first);
}

// The nonce is a part of the page's and the result's URL path; letters, digits, - and _ can stand
// there without escaping.
TEST(PhantomAttempt, NonceIsFreshUrlSafeAndThirtyTwoCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const pb::Attempt attempt;
    ASSERT_EQ(attempt.nonce.size(), 32u);
    for (const char c : attempt.nonce) {
      // std::isalnum is defined only for unsigned char values and EOF, and a plain char may be
      // negative, hence the cast.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << attempt.nonce;
    }
    seen.insert(attempt.nonce);
  }
  // A set drops duplicates, so 200 entries mean that no nonce came twice.
  EXPECT_EQ(seen.size(), 200u);
  const pb::Attempt defaults;
  EXPECT_EQ(defaults.kind, "connect");
  EXPECT_EQ(defaults.transaction, "");
  EXPECT_EQ(defaults.expected, "");
  EXPECT_EQ(defaults.host, "");
  EXPECT_FALSE(defaults.result().has_value());
}

TEST(PhantomInput, MalformedInputStartsNothing) {
  const std::string tx_max(4096, 'A');
  const std::string key_max(64, 'z');
  struct Case {
    json tx;
    json key;
    std::string detail;  // "" : accepted (the browser is asked)
  };
  const std::vector<Case> cases = {
      {tx_max, key_max, ""},
      {std::string(4097, 'A'), key_max, "Malformed transaction"},
      {"", key_max, "Malformed transaction"},
      {nullptr, key_max, "Malformed transaction"},
      {12345, key_max, "Malformed transaction"},
      {"abc0", key_max, "Malformed transaction"},
      {"abcO", key_max, "Malformed transaction"},
      {"abcI", key_max, "Malformed transaction"},
      {"abcl", key_max, "Malformed transaction"},
      {"ab c", key_max, "Malformed transaction"},
      {"ab+c", key_max, "Malformed transaction"},
      {"ab\xC3\xA9", key_max, "Malformed transaction"},
      {"abc0", std::string(65, 'z'), "Malformed transaction"},  // the transaction is checked first
      {"abc", std::string(65, 'z'), "Malformed wallet address"},
      {"abc", "", "Malformed wallet address"},
      {"abc", nullptr, "Malformed wallet address"},
      {"abc", "abc0", "Malformed wallet address"},
      {"abc", std::string(63, 'z') + "/", "Malformed wallet address"},
  };
  for (const auto& c : cases) {
    int opened = 0;
    // With a time-out of zero an accepted input still reaches the opener and then ends as timed
    // out, so the test need not wait. The broadcast function throws, because without an answer
    // there is nothing to send.
    const json got = pb::sign_and_send(c.tx, c.key, 0.0, [&](const std::string&) {
      ++opened;
      return true;
    }, [](const std::string&) -> pb::WalletResult { throw std::logic_error("no broadcast expected"); });
    const std::string label = c.tx.dump().substr(0, 20) + " / " + c.key.dump().substr(0, 20);
    if (c.detail.empty()) {
      EXPECT_EQ(opened, 1) << label;
      EXPECT_EQ(got["detail"], "Timed out waiting for Phantom") << label;
    } else {
      EXPECT_EQ(opened, 0) << label;
      EXPECT_EQ(got.dump(), pb::failure("unavailable", c.detail).dump()) << label;
    }
  }
}

TEST(PhantomBase64, StrictStandardFormOnly) {
  struct Case {
    std::string text;
    std::optional<std::size_t> length;
  };
  // The length is that of the decoded bytes: four characters give three, less one for each padding
  // sign, so QUI= gives 2. Empty text is valid with length 0, which is not the same as the nullopt
  // of a refused text.
  const std::vector<Case> cases = {
      {"", 0},
      {"QUJD", 3},
      {"QUI=", 2},
      {"QQ==", 1},
      {"ab+/", 3},
      {"QUJ", std::nullopt},        // missing padding
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"QUJD====", std::nullopt},   // padding after a full group
      {"QU=D", std::nullopt},       // misplaced
      {"=QUJ", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QU JD", std::nullopt},
      {" QUJD", std::nullopt},
      {"ab-_", std::nullopt},       // URL-safe characters
      {"QUJ\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pb::_strict_base64_length(c.text), c.length) << c.text;
}

TEST(PhantomBroadcast, SignedTransactionSizesAndForms) {
  // Refused before any request: a context and endpoint that would fail loudly are never used.
  const net::TlsContext unused{"/nonexistent", true, true, ""};
  // Builds valid base64 for that many zero bytes. For 64 bytes there are 21 full groups, which
  // make 84 letters, and one byte left over, which adds AA== for 88 characters.
  const auto b64 = [](std::size_t bytes) {
    std::string text(bytes / 3 * 4, 'A');
    if (bytes % 3 == 1) text += "AA==";
    if (bytes % 3 == 2) text += "AAA=";
    return text;
  };
  // Both texts are well formed, so their refusal below rests on size alone. The texts made from 65
  // and 66 bytes are refused for their form: a line end, a URL-safe character or a missing last
  // padding sign.
  ASSERT_EQ(pb::_strict_base64_length(b64(64)), 64u);
  ASSERT_EQ(pb::_strict_base64_length(b64(1233)), 1233u);
  for (const std::string& text : {b64(64), b64(1233), b64(0), b64(65) + "\n", b64(66).replace(4, 1, "-"),
                                  b64(66).replace(4, 1, "_"), b64(65).substr(0, b64(65).size() - 1)}) {
    EXPECT_EQ(pb::_rpc_send_to(text, "https://127.0.0.1:1/", unused).dump(),
              pb::failure("unavailable", "Malformed signed transaction").dump())
        << text.size();
  }
}

TEST(PhantomBroadcast, RequestBodyIsOneCompactLine) {
  // The body is compared as text, so the space after each colon and comma counts, and + and / must
  // stay unescaped.
  EXPECT_EQ(pb::_rpc_body("QUJD+/=="),
            R"({"jsonrpc": "2.0", "id": 1, "method": "sendTransaction", "params": ["QUJD+/==", )"
            R"({"encoding": "base64", "preflightCommitment": "confirmed"}]})");
}

TEST(PhantomBroadcast, EndpointByEnvironment) {
  EXPECT_EQ(pb::rpc_endpoint("stage"), pb::rpc_endpoint("prod"));
  EXPECT_NE(pb::rpc_endpoint("dev"), pb::rpc_endpoint("prod"));
  // rfind with a start of 0 can match only at the beginning, which makes it a prefix test.
  for (const char* env : {"dev", "stage", "prod"}) EXPECT_EQ(pb::rpc_endpoint(env).rfind("https://", 0), 0u) << env;
  EXPECT_NE(pb::rpc_endpoint("dev").find("devnet"), std::string::npos);
  EXPECT_NE(pb::rpc_endpoint("prod").find("mainnet"), std::string::npos);
  // An unknown name throws instead of falling back, so a mistyped environment cannot end up on the
  // main network.
  EXPECT_THROW(pb::rpc_endpoint("qa"), std::invalid_argument);
}

TEST(PhantomPages, PlaceholdersBecomeJsonLiterals) {
  // The two searches agree only if the first percent sign opens the nonce placeholder, and the
  // next check shows that no other follows. A filled page without a percent sign therefore has
  // nothing left to fill.
  EXPECT_EQ(pb::CONNECT_PAGE.find('%'), pb::CONNECT_PAGE.find("%(nonce)s"));
  EXPECT_EQ(std::string(pb::CONNECT_PAGE).find('%', pb::CONNECT_PAGE.find("%(nonce)s") + 1), std::string::npos);
  const pb::Attempt connect("connect");
  const std::string page = pb::_fill_page(connect);
  EXPECT_EQ(page.find('%'), std::string::npos);
  EXPECT_NE(page.find("var nonce = \"" + connect.nonce + "\";"), std::string::npos);
  EXPECT_NE(page.find("<title>Connect Phantom</title>"), std::string::npos);

  const pb::Attempt sign("sign", "3yZe7d", "9xQeWvG816bUx9EP");
  const std::string signed_page = pb::_fill_page(sign);
  EXPECT_EQ(signed_page.find('%'), std::string::npos);
  EXPECT_NE(signed_page.find("var tx = \"3yZe7d\";"), std::string::npos);
  EXPECT_NE(signed_page.find("var expected = \"9xQeWvG816bUx9EP\";"), std::string::npos);
  EXPECT_NE(signed_page.find("<title>Create token account</title>"), std::string::npos);
}
