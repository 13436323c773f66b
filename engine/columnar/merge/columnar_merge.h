// The columnar merge: several segments' ".fast" files become the one file of the merged segment,
// in the same layout the columnar writer produces, so a reader cannot tell the two apart.
//
// Columns are grouped by (name, type category): I64, U64 and F64 columns of one name merge into
// one numerical column whose type is chosen from the stored minimum and maximum of each input
// (I64 when all fit, else U64, else F64); every other category must agree on one type. Required
// columns (the schema's fast fields) are written even when no input holds them, with their
// required type; an input column whose every value belongs to deleted rows takes no part.
// Groups are written one by one in directory-key order; then the directory, the row count, the
// version and the magic. The output is flushed, never terminated.
//
// Errors are I/O errors and leave whatever was written so far; the caller abandons the file:
// - two required columns of one category with different types: InvalidInput "Required column
//   conflicts with another required column of the same type category.";
// - an input column that cannot take the merged type: InvalidInput "Cannot coerce column of type
//   `{}` to `{}`", or InvalidInput with an empty message for a numerical one;
// - damaged input (directory, column bytes, dictionaries, term ordinals past a dictionary):
//   InvalidData; write failures of the output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/columnar/merge/merged_row_order.h"
#include "engine/columnar/reader/columnar_reader.h"
#include "engine/columnar/writer/column_type.h"
#include "engine/common/io_error.h"
#include "engine/common/writer.h"

namespace vantrel {

// Input i of `readers` is source `segment_ord` i of `row_order`.
IoResult<void> merge_columnar(
    std::span<const ColumnarReader* const> readers,
    const std::vector<std::pair<std::string, ColumnType>>& required_columns,
    MergedRowOrder row_order, Write& output);

}  // namespace vantrel
