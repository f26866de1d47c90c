// The telemetry CSV file: header and cells driven by the message's field descriptors.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_bytes.h"
#include "core/telemetry/sei.h"
#include "util/number_format.h"

#include "core/telemetry/csv_cell.h"

namespace core::telemetry::sei {
namespace {

using google::protobuf::FieldDescriptor;

// Turns parsed telemetry messages into CSV text by walking the protobuf descriptor, so the columns
// follow the schema. One list of fields drives both the header and the rows, which keeps every
// cell under its own heading. Each row goes field by field through append_field, which hands a
// single value or each element of a repeated field to append_scalar, where the C++ type picks the
// text form. The append helpers share one growing output string, and the whole text is complete
// before it goes to the file writer.
std::vector<const FieldDescriptor*> fields_in_order() {
  const auto* descriptor = SeiMetadata::descriptor();
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<std::size_t>(descriptor->field_count()));
  // field(i) counts in declaration order, not by field number, so moving a field in the schema
  // moves its column.
  for (int i = 0; i < descriptor->field_count(); ++i) fields.push_back(descriptor->field(i));
  return fields;
}


template <typename T>
void append_int(std::string& out, T value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_enum(std::string& out, const FieldDescriptor& field, int number) {
  if (const auto* type = field.enum_type()) {
    // A message can carry an enum number that this schema does not name. The lookup then gives
    // null and the bare number is written instead, so the cell still shows what was received.
    if (const auto* value = type->FindValueByNumber(number)) {
      out += value->name();
      return;
    }
  }
  append_int(out, number);
}

void append_float(std::string& out, const FieldDescriptor& field, double value) {
  // The speed column is matched by its schema name: renaming the field would silently switch it
  // from two decimals to the 16-digit form.
  out += field.name() == "vehicle_speed_mps" ? util::format_fixed2(value) : util::format_general16(value);
}

// The cell rules for one value (`index` >= 0: an element of a repeated field), appended.
void append_scalar(std::string& out, const FieldDescriptor& field, const SeiMetadata& message, int index) {
  const auto* refl = message.GetReflection();
  // A negative index selects the singular getters. The choice must agree with the field's label,
  // because protobuf reflection treats a singular getter on a repeated field, or the reverse, as a
  // fatal usage error.
  const bool rep = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? refl->GetRepeatedBool(message, &field, index) : refl->GetBool(message, &field)) ? "true" : "false";
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Widened exactly to double before formatting.
      append_float(out, field, static_cast<double>(rep ? refl->GetRepeatedFloat(message, &field, index)
                                                        : refl->GetFloat(message, &field)));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      append_float(out, field, rep ? refl->GetRepeatedDouble(message, &field, index) : refl->GetDouble(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      append_enum(out, field, rep ? refl->GetRepeatedEnumValue(message, &field, index) : refl->GetEnumValue(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_INT32:
      append_int(out, rep ? refl->GetRepeatedInt32(message, &field, index) : refl->GetInt32(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      append_int(out, rep ? refl->GetRepeatedInt64(message, &field, index) : refl->GetInt64(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      append_int(out, rep ? refl->GetRepeatedUInt32(message, &field, index) : refl->GetUInt32(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      append_int(out, rep ? refl->GetRepeatedUInt64(message, &field, index) : refl->GetUInt64(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      csv_cell::append(out, rep ? refl->GetRepeatedString(message, &field, index) : refl->GetString(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return;  // a nested message has no cell form in this schema
  }
}

void append_field(std::string& out, const FieldDescriptor& field, const SeiMetadata& message) {
  // Presence is not checked: a singular field that was not set yields its default, such as 0 or
  // false, rather than an empty cell.
  if (!field.is_repeated()) {
    append_scalar(out, field, message, -1);
    return;
  }
  const int n = message.GetReflection()->FieldSize(message, &field);
  // Elements 1, 2 and 3 become "1;2;3" within a single cell, and a repeated field without elements
  // leaves the cell empty.
  for (int i = 0; i < n; ++i) {
    if (i) out += ';';
    append_scalar(out, field, message, i);
  }
}

}  // namespace

// Follows the index rule of append_scalar: pass -1 for a singular field and an element position
// for a repeated one.
std::string _format_scalar_value(const FieldDescriptor& field, const SeiMetadata& message, int index) {
  std::string out;
  append_scalar(out, field, message, index);
  return out;
}

std::string _format_field_value(const FieldDescriptor& field, const SeiMetadata& message) {
  std::string out;
  append_field(out, field, message);
  return out;
}

// With no messages the result is still the header line, ended by CR LF like every row.
std::string sei_csv_text(const Messages& messages) {
  const auto fields = fields_in_order();
  std::string out;
  // Only an estimate, to spare regrowth while appending; longer rows still fit because the string
  // grows as needed.
  out.reserve(300 + messages.size() * 160);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    csv_cell::append(out, fields[i]->name());
  }
  out += "\r\n";
  // Only text fields could need quotes, and append_scalar quotes those.
  for (const auto& message : messages) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      append_field(out, *fields[i], message);
    }
    out += "\r\n";
  }
  return out;
}

void write_sei_csv(const Messages& messages, const std::filesystem::path& csv_path) {
  util::file_bytes::replace(csv_path, sei_csv_text(messages));
}

}  // namespace core::telemetry::sei
