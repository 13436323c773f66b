// The column index of a merged column: from the index one column has in each source (`Empty`
// with the source's row count where the source lacks it) and the merge's row order, the merged
// cardinality and lazy, replayable sources of the merged non-null rows or start offsets. Nothing
// is materialised; each replay walks the source indexes again.
//
// Stacked, the merged cardinality is the highest declared one (a source lacking the column with
// rows makes it at least Optional). Shuffled, sources with deletes are judged by their surviving
// rows only, so an Optional column whose null rows were all deleted merges as Full.
//
// The sources and the row order are borrowed: both must outlive the writing of the column. A
// segment ordinal past the list of indexes is a caller bug (panics).
#pragma once

#include <span>

#include "engine/columnar/column_index/column_index.h"
#include "engine/columnar/merge/merged_row_order.h"

namespace vantrel {

// The merged cardinality (`Empty` sources count as Optional when they have rows).
Cardinality merged_cardinality(std::span<const ColumnIndex> column_indexes,
                               const MergedRowOrder& order);

ColumnIndexSource build_merged_index(std::span<const ColumnIndex> column_indexes,
                                     const MergedRowOrder& order);

}  // namespace vantrel
