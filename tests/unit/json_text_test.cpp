#include "util/json_text.h"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::ordered_json;

TEST(JsonText, CompactKeepsOrderSeparatorsAndEscapes) {
  json v = json::object();
  v["z"] = 1;
  v["a"] = json::array({true, nullptr, 2.5, "x"});
  v["name"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\n\x7f";
  v["empty"] = json::object();
  v["f"] = 1.0;
  EXPECT_EQ(util::json_compact(v),
            R"({"z": 1, "a": [true, null, 2.5, "x"], "name": "caf\u00e9 \ud83d\ude00 \"q\"\n\u007f", "empty": {}, "f": 1.0})");
}

TEST(JsonText, IndentedTwoSpaces) {
  json v = json::array();
  json item = json::object();
  item["name"] = "a";
  item["list"] = json::array({1, 2});
  item["none"] = json::array();
  v.push_back(item);
  EXPECT_EQ(util::json_indented(v),
            "[\n  {\n    \"name\": \"a\",\n    \"list\": [\n      1,\n      2\n    ],\n    \"none\": []\n  }\n]");
  EXPECT_EQ(util::json_indented(json::array()), "[]");
  EXPECT_EQ(util::json_indented(json::object()), "{}");
}

TEST(JsonText, BytesThatAreNotUtf8AreCarriedAsLoneSurrogatesAndReadBack) {
  const json v = {{"caf\xe9", json::array({"/media/caf\xe9 drive/x.mp4", "\xff\xc3", "ok \xc3\xa9"})}};
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {util::json_compact(v), R"({"caf\udce9": ["/media/caf\udce9 drive/x.mp4", "\udcff\udcc3", "ok \u00e9"]})"},
      {util::json_indented(v), "{\n  \"caf\\udce9\": [\n    \"/media/caf\\udce9 drive/x.mp4\",\n    \"\\udcff\\udcc3\",\n    \"ok \\u00e9\"\n  ]\n}"},
      {util::json_dump_carrying_bytes(v), "{\"caf\\udce9\":[\"/media/caf\\udce9 drive/x.mp4\",\"\\udcff\\udcc3\",\"ok \xc3\xa9\"]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    EXPECT_TRUE(util::json_parse_carrying_bytes(c.text) == v) << c.text;
  }
  // Valid text is the JSON library's own, and what it cannot parse stays unparsed.
  const json valid = {{"name", "\xc3\xbcmlaut \xe2\x80\xa8\x01.mp4"}, {"n", 2}};
  EXPECT_EQ(util::json_dump_carrying_bytes(valid), valid.dump());
  EXPECT_EQ(util::json_compact(valid), R"({"name": "\u00fcmlaut \u2028\u0001.mp4", "n": 2})");
  for (const char* bad : {"", "[\"\\udc41\"]", "[\"\\ud800\"]", "[\"\\udce9\",", "\"a\\udce9"}) {
    EXPECT_TRUE(util::json_parse_carrying_bytes(bad).is_discarded()) << bad;
  }
}

TEST(JsonText, LoneSurrogatesThatCarryNoByteAreReadAsACharacterTheTextDoesNotHold) {
  struct Case {
    std::string text;
    std::vector<std::string> escapes;  // none: nothing to stand in for, or no JSON even so
    char32_t stand_in;
    json value;
  };
  const Case cases[] = {
      {R"(["a\ud800", {"\udc41": "\udce9"}])",
       {R"(\ud800)", R"(\udc41)"},
       0xF8FF,
       json::array({"a\xef\xa3\xbf", {{"\xef\xa3\xbf", "\xe9"}}})},
      // The text's own private-use characters, raw or escaped, are passed over.
      {"[\"\xef\xa3\xbf\\uf8fe\\uF8FD\\udfff\"]",
       {R"(\udfff)"},
       0xF8FC,
       json::array({"\xef\xa3\xbf\xef\xa3\xbe\xef\xa3\xbd\xef\xa3\xbc"})},
      {R"(["\ud83d\ude00", "\udce9"])", {}, 0, nullptr},
      {R"(["\ud800",)", {}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parse = util::json_parse_standing_in_for_lone_surrogates(c.text);
    ASSERT_EQ(parse.has_value(), !c.escapes.empty());
    if (!parse) continue;
    EXPECT_EQ(parse->escapes, c.escapes);
    EXPECT_EQ(parse->stand_in, c.stand_in);
    EXPECT_TRUE(parse->value == c.value) << util::json_compact(parse->value);
  }
}

TEST(JsonText, FloatsUseShortestRoundTripForm) {
  // Exponents have a sign and at least two digits.
  EXPECT_EQ(util::json_compact(json::array({1e-5, 1e16, 0.1, 1700000000.5})), "[1e-05, 1e+16, 0.1, 1700000000.5]");
}

}  // namespace
