/*
 * Checks the telemetry CSV from the schema up: the protobuf fields behind the columns, the text of
 * single cells, then whole files. cell() finds a field by name in the SeiMetadata descriptor and
 * passes it with a message to the formatter, so one table can cover every value type. The file
 * test compares complete output with HEADER, whose sixteen names match the field count that the
 * schema test demands.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <system_error>

#include "core/telemetry/sei.h"
#include "support/test_env.h"

namespace sei = core::telemetry::sei;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

// The three literals join into a single line ending in CRLF. The comma at the end of the first two
// is needed, or two column names would run together.
const char* const HEADER =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";

// The lookup happens at run time, so a misspelt name is not caught by the compiler; field must be
// a name from the schema.
std::string cell(const char* field, const SeiMetadata& m) {
  const auto* f = SeiMetadata::descriptor()->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << field;
  return sei::_format_field_value(*f, m);
}

}  // namespace

TEST(SeiSchema, DescriptorAndParsing) {
  const auto* d = SeiMetadata::descriptor();
  EXPECT_EQ(d->full_name(), "SeiMetadata");
  EXPECT_EQ(d->file()->name(), "dashcam.proto");
  EXPECT_EQ(d->file()->package(), "");
  // Fatal on a mismatch, because the loop below reads field(0) to field(15) without checking the
  // count again.
  ASSERT_EQ(d->field_count(), 16);
  EXPECT_EQ(d->field(0)->name(), "version");
  EXPECT_EQ(d->field(15)->name(), "linear_acceleration_mps2_z");
  for (int i = 0; i < 16; ++i) {
    // A repeated field could hold several values, which would not fit the one cell a column has in
    // each row.
    EXPECT_FALSE(d->field(i)->is_repeated());
    // The number, not the name, identifies a field in encoded data. Renumbering would make
    // existing clips decode into the wrong columns.
    EXPECT_EQ(d->field(i)->number(), i + 1);
  }
  EXPECT_EQ(d->FindFieldByName("gear_state")->enum_type()->full_name(), "SeiMetadata.Gear");
  EXPECT_EQ(d->FindFieldByName("autopilot_state")->enum_type()->full_name(), "SeiMetadata.AutopilotState");
  EXPECT_EQ(d->FindFieldByName("vehicle_speed_mps")->type(), google::protobuf::FieldDescriptor::TYPE_FLOAT);
  EXPECT_EQ(d->FindFieldByName("frame_seq_no")->type(), google::protobuf::FieldDescriptor::TYPE_UINT64);

  SeiMetadata empty;
  // Empty input is a valid message: unset fields read as their defaults, and for an enum that is
  // the entry numbered zero.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.gear_state(), SeiMetadata::GEAR_PARK);
  EXPECT_EQ(empty.autopilot_state(), SeiMetadata::NONE);
  // An undeclared enum number is kept; an undeclared field number is ignored.
  SeiMetadata odd;
  ASSERT_TRUE(odd.ParseFromString(std::string("\x10\x09\x50\x07\xb8\x01\x05", 7)));
  // No enumerator has this number, so it is compared as an int. The cell table below shows the
  // same value written as the digits "9".
  EXPECT_EQ(static_cast<int>(odd.gear_state()), 9);
  EXPECT_EQ(static_cast<int>(odd.autopilot_state()), 7);
  // Unlike an unknown field, malformed bytes make the whole parse fail.
  EXPECT_FALSE(SeiMetadata().ParseFromString(std::string("\x0f\xff", 2)));
}

// A declared enum value is written by its name and an undeclared one by its number, while bools
// become true or false. Unset fields still give a cell, such as "NONE", "0" or "false", and not an
// empty one.
TEST(SeiCsv, CellsByFieldType) {
  struct Case {
    const char* field;
    std::function<void(SeiMetadata&)> set;
    const char* cell;
  };
  // Values that are not finite get the words nan, inf and -inf, so the column keeps a cell for
  // them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Speed has two fixed decimals, and -0.001 keeps its sign as "-0.00". The other floating-point
  // fields show up to 16 significant digits without trailing zeros: 0.1f, widened to double, gives
  // 0.1000000014901161. The exponent form starts at 1e16 and below 0.0001, so 1234567890123456
  // stays plain while 0.00001234 becomes 1.234e-05.
  const std::vector<Case> cases = {
      {"version", [](auto& m) { m.set_version(3); }, "3"},
      {"gear_state", [](auto& m) { m.set_gear_state(SeiMetadata::GEAR_DRIVE); }, "GEAR_DRIVE"},
      {"gear_state", [](auto& m) { m.set_gear_state(static_cast<SeiMetadata::Gear>(7)); }, "7"},
      {"gear_state", [](auto& m) { m.set_gear_state(static_cast<SeiMetadata::Gear>(9)); }, "9"},
      {"autopilot_state", [](auto& m) { m.set_autopilot_state(SeiMetadata::TACC); }, "TACC"},
      {"autopilot_state", [](auto&) {}, "NONE"},
      {"frame_seq_no", [](auto&) {}, "0"},
      {"frame_seq_no", [](auto& m) { m.set_frame_seq_no(18446744073709551615ull); }, "18446744073709551615"},
      {"vehicle_speed_mps", [](auto& m) { m.set_vehicle_speed_mps(13.4567f); }, "13.46"},
      {"vehicle_speed_mps", [](auto& m) { m.set_vehicle_speed_mps(0.125f); }, "0.12"},   // tie to even
      {"vehicle_speed_mps", [](auto& m) { m.set_vehicle_speed_mps(0.375f); }, "0.38"},   // tie to even
      {"vehicle_speed_mps", [](auto& m) { m.set_vehicle_speed_mps(0.135f); }, "0.14"},   // 0.13500000536...
      {"vehicle_speed_mps", [](auto& m) { m.set_vehicle_speed_mps(2.675f); }, "2.67"},   // 2.67499995...
      {"vehicle_speed_mps", [](auto& m) { m.set_vehicle_speed_mps(-0.001f); }, "-0.00"},
      {"vehicle_speed_mps", [](auto&) {}, "0.00"},
      {"accelerator_pedal_position", [](auto& m) { m.set_accelerator_pedal_position(0.3f); }, "0.300000011920929"},
      {"accelerator_pedal_position", [](auto& m) { m.set_accelerator_pedal_position(0.1f); }, "0.1000000014901161"},
      {"steering_wheel_angle", [](auto& m) { m.set_steering_wheel_angle(-3.75f); }, "-3.75"},
      {"blinker_on_left", [](auto&) {}, "false"},
      {"brake_applied", [](auto& m) { m.set_brake_applied(true); }, "true"},
      {"latitude_deg", [](auto& m) { m.set_latitude_deg(52.52000800000001); }, "52.52000800000001"},
      {"latitude_deg", [](auto& m) { m.set_latitude_deg(-0.0); }, "-0"},
      {"heading_deg", [](auto&) {}, "0"},
      {"heading_deg", [](auto& m) { m.set_heading_deg(1e16); }, "1e+16"},
      {"heading_deg", [](auto& m) { m.set_heading_deg(123456789012345678.0); }, "1.234567890123457e+17"},
      {"heading_deg", [](auto& m) { m.set_heading_deg(1234567890123456.0); }, "1234567890123456"},
      {"heading_deg", [nan](auto& m) { m.set_heading_deg(nan); }, "nan"},
      {"heading_deg", [inf](auto& m) { m.set_heading_deg(-inf); }, "-inf"},
      {"linear_acceleration_mps2_x", [](auto& m) { m.set_linear_acceleration_mps2_x(0.00001234); }, "1.234e-05"},
      {"linear_acceleration_mps2_y", [](auto& m) { m.set_linear_acceleration_mps2_y(0.0001234); }, "0.0001234"},
      {"linear_acceleration_mps2_z", [inf](auto& m) { m.set_linear_acceleration_mps2_z(inf); }, "inf"},
  };
  for (const auto& c : cases) {
    // A new message for each row, so a row with an empty setter really tests the default and not a
    // value left by the row before.
    SeiMetadata m;
    c.set(m);
    EXPECT_EQ(cell(c.field, m), c.cell) << c.field;
  }
}

TEST(SeiCsv, FileLayout) {
  TempDir dir;
  const auto path = dir.path() / "clip.sei";
  // No messages still makes a file, holding just the header line.
  sei::write_sei_csv({}, path);
  EXPECT_EQ(read_file(path), HEADER);

  // The fields not set here have to appear in the row as defaults, which keeps the later values in
  // their columns.
  SeiMetadata moving;
  moving.set_version(2);
  moving.set_gear_state(SeiMetadata::GEAR_REVERSE);
  moving.set_frame_seq_no(41);
  moving.set_vehicle_speed_mps(1.5f);
  moving.set_blinker_on_right(true);
  moving.set_autopilot_state(SeiMetadata::AUTOSTEER);
  moving.set_latitude_deg(37.5);
  moving.set_longitude_deg(-122.25);
  // A longer file is replaced whole.
  testsupport::write_file(path, std::string(5000, 'x'));
  // The header and two rows are far shorter than 5000 bytes, so a write that did not cut the old
  // file would leave x characters at the end. The default message comes first to show that rows
  // keep the list's order.
  sei::write_sei_csv({SeiMetadata(), moving}, path);
  EXPECT_EQ(read_file(path), std::string(HEADER) +
                                 "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,0,0,0\r\n"
                                 "2,GEAR_REVERSE,41,1.50,0,0,false,true,false,AUTOSTEER,37.5,-122.25,0,0,0,0\r\n");

  // The parent folder is not created on demand. The failure is thrown, so a caller cannot take it
  // for a written file.
  EXPECT_THROW(sei::write_sei_csv({}, dir.path() / "missing" / "x.sei"), std::system_error);
}
