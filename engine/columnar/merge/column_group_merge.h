// The merge of one column group: the inputs' columns of one name, already converted to the
// merged type, become one column of the merged file in the writer's column layout, so a reader
// cannot tell a merged column from a written one:
//   u64 path (I64, U64, F64, Bool, DateTime): [index][CodecType + values][u32 index length]
//   128-bit path (IpAddr):                    [index][compact-space values][u32 index length]
//   dictionary path (Str, Bytes):             see merged_values.h
// Inputs without the column contribute an `Empty` index covering their rows and no value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/columnar/merge/merged_row_order.h"
#include "engine/columnar/reader/column.h"
#include "engine/columnar/writer/column_type.h"
#include "engine/common/io_error.h"
#include "engine/common/writer.h"

namespace vantrel {

// `columns[i]` is input i's column of `merged_type` or nothing; `input_rows[i]` its row count.
// Errors are those of the writes and of reading the inputs' dictionaries.
IoResult<void> merge_column_group(ColumnType merged_type, std::span<const uint32_t> input_rows,
                                  std::span<const std::optional<AnyColumn>> columns,
                                  const MergedRowOrder& order, Write& output);

}  // namespace vantrel
