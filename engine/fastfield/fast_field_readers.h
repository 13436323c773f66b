// `FastFieldReaders`: a segment's opened ".fast" file together with the index schema, so that
// columns can be asked for by field name or by "field.json.path". The segment reader opens it
// with `open_columnar` when it opens the segment and keeps it for its whole life; the segment
// merger asks for the sort field's column with `next_sort_column`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/columnar/column_values/column_values.h"
#include "engine/columnar/reader/columnar_reader.h"
#include "engine/common/file_slice.h"
#include "engine/core/result.h"
#include "engine/schema/schema.h"

namespace vantrel {

class FastFieldReaders {
 public:
  FastFieldReaders(std::shared_ptr<const ColumnarReader> columnar, SchemaPtr schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  const ColumnarReader& columnar() const { return *columnar_; }
  const std::shared_ptr<const ColumnarReader>& columnar_ptr() const { return columnar_; }
  const SchemaPtr& schema() const { return schema_; }
  uint32_t num_rows() const { return columnar_->num_rows(); }

  // The column name a requested "field" or "field.json.path" resolves to; nothing when it names
  // no column (no such field, a JSON field without path, a path into a non-JSON field).
  // InvalidArgument "Field {:?} is not configured as fast field" for a field that is not fast.
  Result<std::optional<std::string>> resolve_column_name(std::string_view requested) const;

 private:
  std::shared_ptr<const ColumnarReader> columnar_;
  SchemaPtr schema_;
};

// `file` is the ".fast" body (the managed-file footer already removed).
IoResult<FastFieldReaders> open_columnar(const FileSlice& file, SchemaPtr schema);

// The named field's column as one u64 per row (the row's first stored code, 0 without value).
// FieldNotFound when `field_name` is no field of the schema; SchemaError
// "Fast field not available: '{:?}'" when the segment has no column for it.
Result<SharedColumnValues<uint64_t>> open_fast_field_column(const FastFieldReaders& readers,
                                                            std::string_view field_name);

// One step of the merger's collection of the sort field's columns: segment `ordinal`'s column.
Result<std::pair<uint32_t, SharedColumnValues<uint64_t>>> next_sort_column(
    const FastFieldReaders& readers, uint32_t ordinal, std::string_view field_name);
// Every segment's sort column, in segment order; the first error fails the whole collection.
Result<std::vector<std::pair<uint32_t, SharedColumnValues<uint64_t>>>> collect_sort_columns(
    std::span<const FastFieldReaders* const> segments, std::string_view field_name);

}  // namespace vantrel
