// The segment merger's entry into the column store: the fast fields of the schema become the
// required columns, and the merged segments' columnar files are merged into the new segment's
// ".fast" output (engine/columnar/merge/columnar_merge.h). The output is flushed, not terminated.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/columnar/merge/merged_row_order.h"
#include "engine/columnar/reader/columnar_reader.h"
#include "engine/columnar/writer/column_type.h"
#include "engine/common/writer.h"
#include "engine/core/result.h"
#include "engine/schema/schema.h"

namespace vantrel {

// One (field name, column type) per fast field, in schema order. JSON fields give none.
std::vector<std::pair<std::string, ColumnType>> required_fast_columns(const Schema& schema);

// `readers` in segment-ordinal order. `output` is the ".fast" file's handle (a `WriteHandle`);
// I/O errors come back as VantrelError::Io.
Result<void> merge_fast_fields(const Schema& schema, std::span<const ColumnarReader* const> readers,
                               MergedRowOrder row_order, Write& output);

}  // namespace vantrel
