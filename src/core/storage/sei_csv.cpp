// The telemetry CSV file: header and cells driven by the message's field descriptors.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "core/storage/file_bytes.h"
#include "core/storage/sei.h"
#include "util/number_format.h"

namespace core::storage::sei {
namespace {

using google::protobuf::FieldDescriptor;

// Turns telemetry messages into CSV text: one header line of field names, then one line per
// message, with the columns in the schema's descriptor order. The column list is fetched once per
// text and drives both header and cells, so the two stay aligned. _format_field_value joins
// repeated values and leaves single ones to _format_scalar_value. These formatters return raw
// text, since quoting happens later, when append_line passes the cells to append_cell.
// write_sei_csv builds the complete text in memory before handing it to the file writer.
std::vector<const FieldDescriptor*> fields_in_order() {
  const auto* descriptor = SeiMetadata::descriptor();
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<std::size_t>(descriptor->field_count()));
  for (int i = 0; i < descriptor->field_count(); ++i) fields.push_back(descriptor->field(i));
  return fields;
}

// Minimal CSV quoting: only cells holding a comma, a quote, a CR or an LF are quoted.
void append_cell(std::string& out, const std::string& cell) {
  // A cell such as a"b,c leaves here as "a""b,c", while a plain one is copied unchanged.
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The separator goes before every cell but the first, so an empty last cell still shows as a
// trailing comma and the column count holds.
void append_line(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    append_cell(out, cells[i]);
  }
  out += "\r\n";
}

// A number the schema has no name for is written as its decimal digits, so an unknown enum value
// still reaches the file.
std::string enum_text(const FieldDescriptor& field, int number) {
  if (const auto* type = field.enum_type()) {
    if (const auto* value = type->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

// The speed column is picked out by its field name, so renaming that field in the schema would
// switch it to the general format.
std::string float_text(const FieldDescriptor& field, double value) {
  return field.name() == "vehicle_speed_mps" ? util::format_fixed2(value) : util::format_general16(value);
}

}  // namespace

std::string _format_scalar_value(const FieldDescriptor& field, const SeiMetadata& message, int index) {
  const auto* refl = message.GetReflection();
  // Reflection has separate getters for single and repeated fields, and calling the wrong kind is
  // a fatal error. The default index of -1 selects the single getters.
  const bool rep = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool v = rep ? refl->GetRepeatedBool(message, &field, index) : refl->GetBool(message, &field);
      return v ? "true" : "false";
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Widened exactly to double before formatting.
      return float_text(field, static_cast<double>(rep ? refl->GetRepeatedFloat(message, &field, index)
                                                        : refl->GetFloat(message, &field)));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return float_text(field, rep ? refl->GetRepeatedDouble(message, &field, index) : refl->GetDouble(message, &field));
    case FieldDescriptor::CPPTYPE_ENUM:
      return enum_text(field, rep ? refl->GetRepeatedEnumValue(message, &field, index)
                                  : refl->GetEnumValue(message, &field));
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? refl->GetRepeatedInt32(message, &field, index) : refl->GetInt32(message, &field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? refl->GetRepeatedInt64(message, &field, index) : refl->GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? refl->GetRepeatedUInt32(message, &field, index) : refl->GetUInt32(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? refl->GetRepeatedUInt64(message, &field, index) : refl->GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? refl->GetRepeatedString(message, &field, index) : refl->GetString(message, &field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  // A nested message has no cell form in this schema.
  return {};
}

std::string _format_field_value(const FieldDescriptor& field, const SeiMetadata& message) {
  if (!field.is_repeated()) return _format_scalar_value(field, message);
  const int n = message.GetReflection()->FieldSize(message, &field);
  std::string out;
  // Elements are joined with semicolons, which need no quoting: 1, 2 and 3 become 1;2;3. A
  // repeated field without elements gives an empty cell.
  for (int i = 0; i < n; ++i) {
    if (i) out += ';';
    out += _format_scalar_value(field, message, i);
  }
  return out;
}

std::string sei_csv_text(const Messages& messages) {
  const auto fields = fields_in_order();
  std::string out;
  out.reserve(64 + messages.size() * 200);
  // One cell buffer serves the header and then all messages; each pass overwrites every slot, so
  // nothing carries over between lines.
  std::vector<std::string> cells(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) cells[i] = fields[i]->name();
  append_line(out, cells);
  for (const auto& message : messages) {
    for (std::size_t i = 0; i < fields.size(); ++i) cells[i] = _format_field_value(*fields[i], message);
    append_line(out, cells);
  }
  return out;
}

void write_sei_csv(const Messages& messages, const std::filesystem::path& csv_path) {
  file_bytes::write(csv_path, sei_csv_text(messages));
}

}  // namespace core::storage::sei
