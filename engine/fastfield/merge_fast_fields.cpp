// The fast fields of a schema as required columns, and the segment merger's ".fast" merge.
#include "engine/fastfield/merge_fast_fields.h"

#include <optional>

#include "engine/columnar/merge/columnar_merge.h"

namespace vantrel {
namespace {

// The column a fast field requires; JSON objects require none (their columns follow their
// leaves, whichever exist).
std::optional<ColumnType> required_type_of(FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::Str:
    case FieldType::Kind::Facet:
      return ColumnType::Str;
    case FieldType::Kind::Bytes:
      return ColumnType::Bytes;
    case FieldType::Kind::U64:
      return ColumnType::U64;
    case FieldType::Kind::I64:
      return ColumnType::I64;
    case FieldType::Kind::F64:
      return ColumnType::F64;
    case FieldType::Kind::Bool:
      return ColumnType::Bool;
    case FieldType::Kind::Date:
      return ColumnType::DateTime;
    case FieldType::Kind::IpAddr:
      return ColumnType::IpAddr;
    case FieldType::Kind::JsonObject:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, ColumnType>> required_fast_columns(const Schema& schema) {
  std::vector<std::pair<std::string, ColumnType>> required;
  for (const FieldEntry& entry : schema.fields()) {
    if (!entry.is_fast()) continue;
    if (auto type = required_type_of(entry.field_type.kind())) {
      required.emplace_back(entry.name, *type);
    }
  }
  return required;
}

Result<void> merge_fast_fields(const Schema& schema, std::span<const ColumnarReader* const> readers,
                               MergedRowOrder row_order, Write& output) {
  return from_io(
      merge_columnar(readers, required_fast_columns(schema), std::move(row_order), output));
}

}  // namespace vantrel
