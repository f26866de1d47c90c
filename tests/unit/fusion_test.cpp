#include <gtest/gtest.h>

#include "core/env.h"
#include "core/telemetry/fusion.h"

namespace fusion = core::telemetry::fusion;

namespace {

const std::string HEADER16 =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z";
const std::string FUSED_HEADER = HEADER16 + ",source,source_seq,matched\r\n";

// One camera row: its frame counter and its position (latitude text; the longitude is "13.4",
// or empty with the latitude).
struct R {
  std::string seq;
  std::string lat;
};

std::string sei_file(const std::vector<R>& rows, const std::string& speed = "1.00") {
  std::string out = HEADER16 + "\r\n";
  for (const auto& r : rows) {
    out.append("1,GEAR_DRIVE,").append(r.seq).append(",").append(speed).append(",0,0,false,false,false,NONE,");
    out.append(r.lat).append(",").append(r.lat.empty() ? "" : "13.4").append(",0,0,0,0\r\n");
  }
  return out;
}

// An expected fused line with the cells of sei_file.
std::string line(std::size_t n, const std::string& lat, const std::string& source, const std::string& source_seq,
                 const std::string& matched, const std::string& speed = "1.00") {
  std::string out = "1,GEAR_DRIVE,";
  out.append(std::to_string(n)).append(",").append(speed).append(",0,0,false,false,false,NONE,").append(lat);
  out.append(",").append(lat.empty() ? "" : "13.4").append(",0,0,0,0,").append(source).append(",");
  out.append(source_seq).append(",").append(matched).append("\r\n");
  return out;
}

std::vector<R> run(const std::string& prefix, int from, int to, int seq0 = 0) {
  std::vector<R> rows;
  for (int i = from; i < to; ++i) rows.push_back({std::to_string(seq0 + i), prefix + std::to_string(i)});
  return rows;
}

std::string fused(const std::vector<fusion::SeiInput>& inputs) { return fusion::fuse_sei_files(inputs).fused_bytes; }

}  // namespace

TEST(Fusion, EmptyInputAndEmptyFiles) {
  try {
    fusion::fuse_sei_files({});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sei_inputs is empty");
  }
  const auto r = fusion::fuse_sei_files({{"front", ""}, {"back", HEADER16 + "\r\n"}});
  EXPECT_EQ(r.fused_bytes, FUSED_HEADER);
  EXPECT_EQ(r.digest, "3aa73a6bcf8d6bcd46891e900e4fe81acceca6ea904a422807fbe7b6d3f602e8");
  // An empty camera is in no matched cell.
  EXPECT_EQ(fused({{"left", HEADER16 + "\r\n"}, {"front", sei_file({{"7", "1"}})}}),
            FUSED_HEADER + line(0, "1", "front", "7", "front"));
}

TEST(Fusion, SingleCameraIsRenumberedAndLabelled) {
  const auto r = fusion::fuse_sei_files({{"back", sei_file({{"900", "1"}, {"901", "2"}, {"905", ""}}, "13.4567")}});
  EXPECT_EQ(r.fused_bytes, FUSED_HEADER + line(0, "1", "back", "900", "back", "13.4567") +
                               line(1, "2", "back", "901", "back", "13.4567") +
                               line(2, "", "back", "905", "back", "13.4567"));
  EXPECT_EQ(r.digest.size(), 64u);
}

TEST(Fusion, BaseChoice) {
  const std::string three = sei_file(run("p", 0, 3));
  const std::string two = sei_file(run("p", 0, 2));
  struct Case {
    std::vector<fusion::SeiInput> inputs;
    std::string matched;  // of the first output row
  };
  const std::vector<Case> cases = {
      {{{"back", three}, {"front", three}}, "front|back"},
      {{{"front", three}, {"front", three}}, "front|front"},
      {{{"left", three}, {"right", three}}, "left|right"},
      {{{"front", two}, {"back", three}}, "back|front"},
      {{{"Front", three}, {"back", three}}, "Front|back"},
      {{{"back", three}, {"Front", three}}, "back|Front"},
  };
  for (const auto& c : cases) {
    const std::string out = fused(c.inputs);
    const std::string first = out.substr(FUSED_HEADER.size(), out.find("\r\n", FUSED_HEADER.size()) - FUSED_HEADER.size());
    EXPECT_EQ(first.substr(first.rfind(',') + 1), c.matched);
  }
}

TEST(Fusion, MainSectionFillsEmptyCellsAndKeepsUnalignedBaseRows) {
  // The base lacks a position in row 1: that row is its own, and the pointer stays, so the
  // other camera's row 1 still pairs with base row 2.
  const std::string base = sei_file({{"10", "a"}, {"11", ""}, {"12", "b"}});
  const std::string other = sei_file({{"", "a"}, {"21", "b"}});
  EXPECT_EQ(fused({{"front", base}, {"back", other}}),
            FUSED_HEADER + line(0, "a", "front", "10", "front|back") + line(1, "", "front", "11", "front") +
                line(2, "b", "front", "12", "front|back"));
  // Missing frame counter in the base: source is the first candidate that has one.
  const std::string base_noseq = sei_file({{"", "a"}, {"", "b"}});
  EXPECT_EQ(fused({{"front", base_noseq}, {"back", other}}),
            FUSED_HEADER + line(0, "a", "front", "", "front|back") + line(1, "b", "back", "21", "front|back"));
  // A field column that the base's file lacks comes from the aligned camera; extra columns are dropped.
  const std::string narrow = "latitude_deg,longitude_deg,frame_seq_no,extra\r\na,13.4,5,x\r\n";
  const std::string full = sei_file({{"6", "a"}}, "2.5000");
  EXPECT_EQ(fused({{"front", narrow}, {"back", full}}), FUSED_HEADER + line(0, "a", "front", "5", "front|back", "2.5000"));
}

TEST(Fusion, AlignmentWindow) {
  // The tables point into their texts, which must outlive them.
  auto sync = [](const std::string& base, const std::string& other) {
    fusion::Table b, o;
    fusion::_parse_table(base, b);
    fusion::_parse_table(other, o);
    return fusion::_sync_to_base(b.rows, o.rows, fusion::SYNC_WINDOW);
  };
  // The other camera holds the base row's position 59 or 60 rows past the pointer.
  for (const int gap : {59, 60}) {
    std::vector<R> other;
    for (int i = 0; i < gap; ++i) other.push_back({"", std::to_string(i) + "z"});
    other.push_back({"", "y"});
    const auto map = sync(sei_file({{"0", "y"}}), sei_file(other));
    if (gap == 59) {
      EXPECT_EQ(map, (fusion::SyncMap{{0, 59}}));
    } else {
      EXPECT_TRUE(map.empty());
    }
  }
  // Runs of equal positions pair up one to one, in order; "0" is a position like any other.
  EXPECT_EQ(sync(sei_file({{"", "0"}, {"", "0"}, {"", "0"}, {"", "1"}}), sei_file({{"", "0"}, {"", "0"}, {"", "1"}})),
            (fusion::SyncMap{{0, 0}, {1, 1}, {3, 2}}));
  // The pointer never moves back: a position recurring later finds nothing behind the pointer.
  EXPECT_EQ(sync(sei_file({{"", "p"}, {"", "q"}, {"", "p"}}), sei_file({{"", "p"}, {"", "q"}})),
            (fusion::SyncMap{{0, 0}, {1, 1}}));
}

TEST(Fusion, LeadingAndTrailingSections) {
  // Base: b2..b5, c1..c4. Back: b0, b1 (leading), b2, x (unmatched inside: dropped), b3, b6, b7 (trailing).
  const std::string front = sei_file(
      {{"2", "b2"}, {"3", "b3"}, {"4", "b4"}, {"5", "b5"}, {"6", "c1"}, {"7", "c2"}, {"8", "c3"}, {"9", "c4"}});
  const std::string back =
      sei_file({{"100", "b0"}, {"101", "b1"}, {"102", "b2"}, {"199", "x"}, {"103", "b3"}, {"106", "b6"}, {"107", "b7"}});
  // Left never aligns (its positions lie beyond the window): all its rows are leading.
  const std::string left = sei_file({{"300", "l0"}, {"301", "b1"}, {"302", "l2"}});
  // Right leads with one row that aligns with back's second leading row, and trails equally.
  const std::string right = sei_file({{"400", "b1"}, {"402", "b2"}, {"407", "b7"}});
  EXPECT_EQ(fused({{"front", front}, {"back", back}}),
            FUSED_HEADER + line(0, "b0", "back", "100", "back") + line(1, "b1", "back", "101", "back") +
                line(2, "b2", "front", "2", "front|back") + line(3, "b3", "front", "3", "front|back") +
                line(4, "b4", "front", "4", "front") + line(5, "b5", "front", "5", "front") +
                line(6, "c1", "front", "6", "front") + line(7, "c2", "front", "7", "front") +
                line(8, "c3", "front", "8", "front") + line(9, "c4", "front", "9", "front") +
                line(10, "b6", "back", "106", "back") + line(11, "b7", "back", "107", "back"));
  // Leading: left (3 rows) is the sub-base over back (2) and right (1), which align where they can.
  EXPECT_EQ(fused({{"front", front}, {"back", back}, {"left", left}, {"right", right}}),
            FUSED_HEADER + line(0, "l0", "left", "300", "left") + line(1, "b1", "left", "301", "left|back|right") +
                line(2, "l2", "left", "302", "left") + line(3, "b2", "front", "2", "front|back|right") +
                line(4, "b3", "front", "3", "front|back") + line(5, "b4", "front", "4", "front") +
                line(6, "b5", "front", "5", "front") + line(7, "c1", "front", "6", "front") +
                line(8, "c2", "front", "7", "front") + line(9, "c3", "front", "8", "front") +
                line(10, "c4", "front", "9", "front") + line(11, "b6", "back", "106", "back") +
                line(12, "b7", "back", "107", "back|right"));
  // Equal leading lists: the camera earlier in the input is the sub-base.
  const std::string a = sei_file({{"1", "u"}, {"2", "m"}});
  const std::string c = sei_file({{"3", "v"}, {"4", "m"}});
  EXPECT_EQ(fused({{"front", sei_file({{"0", "m"}, {"0", "m"}})}, {"a", a}, {"c", c}}),
            FUSED_HEADER + line(0, "u", "a", "1", "a") + line(1, "m", "front", "0", "front|a|c") +
                line(2, "m", "front", "0", "front"));
}

TEST(Fusion, CellsAndLabelsAreCopiedAndQuotedOnlyWhenNeeded) {
  const std::string quoted = HEADER16 + "\r\n1,\"GEAR,\"\"X\"\"\",7,0.1234,0,0,false,false,false,NONE,52.52000800000001,13.4,0,0,0,0\n";
  EXPECT_EQ(fused({{"a,b|c", quoted}}),
            FUSED_HEADER +
                "1,\"GEAR,\"\"X\"\"\",0,0.1234,0,0,false,false,false,NONE,52.52000800000001,13.4,0,0,0,0,\"a,b|c\",7,\"a,b|c\"\r\n");
  EXPECT_THROW(fused({{"front", "\xff\xfe"}}), core::env::DecodingError);
  EXPECT_THROW(fused({{"front", HEADER16 + "\r\n1,2\rx\r\n"}}), core::env::InvalidValueError);
  EXPECT_THROW(fused({{"front", HEADER16 + "\r\n" + std::string(131073, 'x') + "\r\n"}}), core::env::InvalidValueError);
  // Short rows read as empty cells; blank lines after the header are skipped.
  EXPECT_EQ(fused({{"front", "frame_seq_no,latitude_deg\n\n3\n"}}),
            FUSED_HEADER + ",,0,,,,,,,,,,,,,,front,3,front\r\n");
  // A blank first line is the header: no columns, so the named line is a row of empty cells.
  for (const std::string blank : {"\r\n", "\n"}) {
    EXPECT_EQ(fused({{"front", blank + sei_file({{"7", "1"}})}}),
              FUSED_HEADER + ",,0,,,,,,,,,,,,,,front,,front\r\n,,1,,,,,,,,,,,,,,front,,front\r\n");
  }
}

// Arbitrary bytes either fuse or fail with a decoding or invalid-value error, nothing else.
TEST(Fusion, ArbitraryInputFailsOnlyAsInvalid) {
  const std::string alphabet = std::string(",\"\r\n0ab|") + '\xc3' + '\xa9' + '\xff';
  std::uint32_t x = 99;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string text = HEADER16 + "\r\n";
    const std::size_t n = rnd() % 120;
    for (std::size_t k = 0; k < n; ++k) text += alphabet[rnd() % alphabet.size()];
    try {
      const auto r = fusion::fuse_sei_files({{"front", text}, {"back", sei_file({{"1", "a"}, {"2", "0"}})}});
      EXPECT_EQ(r.fused_bytes.rfind(FUSED_HEADER, 0), 0u);
    } catch (const core::env::InvalidValueError&) {
    }
  }
}
