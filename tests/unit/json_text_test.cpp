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

TEST(JsonText, FloatsUseShortestRoundTripForm) {
  EXPECT_EQ(util::json_compact(json::array({1e-5, 1e16, 0.1, 1700000000.5})), "[1e-05, 1e+16, 0.1, 1700000000.5]");
}

}  // namespace
