// The fast fields of a schema as required columns, and the segment merger's ".fast" merge.
#include "engine/fastfield/merge_fast_fields.h"

#include "engine/columnar/merge/columnar_merge.h"
#include "engine/fastfield/fast_fields_writer.h"

namespace vantrel {

std::vector<std::pair<std::string, ColumnType>> required_fast_columns(const Schema& schema) {
  std::vector<std::pair<std::string, ColumnType>> required;
  for (const FieldEntry& entry : schema.fields()) {
    if (!entry.is_fast()) continue;
    if (auto type = column_type_of(entry.field_type.kind())) {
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
