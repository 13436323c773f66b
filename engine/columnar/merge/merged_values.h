// The values of a merged column in merged row order, and the merge of text and byte columns.
//
// - `U64View<T>`: a numerical, Bool or DateTime column read as its order-preserving u64 codes,
//   through which every such column merges as plain u64 values.
// - `merged_value_source`: one column's values across all sources, replayable (the codec choice
//   walks them twice): stacked, every source's values in value order; shuffled, the values of
//   each merged row's source row.
// - `merge_dict_column`: the union of the sources' sorted dictionaries becomes the new
//   dictionary, every source term ordinal is mapped to its new ordinal, and the ordinals are
//   written through that mapping. Shuffled, terms only deleted rows used are left out.
//
// Layout written by `merge_dict_column` (the writer's text/bytes column layout):
//   [dictionary][column index][CodecType + ordinals][u32 LE index length][u32 LE dict length]
// Damaged sources (a dictionary block that cannot be read, an ordinal at or past its
// dictionary's term count) fail the merge with InvalidData instead of reading out of range.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/columnar/column_index/column_index.h"
#include "engine/columnar/column_values/column_values.h"
#include "engine/columnar/merge/merged_row_order.h"
#include "engine/columnar/reader/column.h"
#include "engine/common/io_error.h"
#include "engine/common/writer.h"

namespace vantrel {

template <class T>
class U64View final : public ColumnValues<uint64_t> {
 public:
  explicit U64View(SharedColumnValues<T> inner) : inner_(std::move(inner)) {}

  uint64_t value_at(uint32_t position) const override {
    return ValueMapping<T>::to_code(inner_->value_at(position));
  }
  void values_from(uint32_t start, std::span<uint64_t> output) const override {
    T buffer[64];
    while (!output.empty()) {
      const size_t n = output.size() < 64 ? output.size() : 64;
      inner_->values_from(start, std::span<T>(buffer, n));
      for (size_t k = 0; k < n; ++k) output[k] = ValueMapping<T>::to_code(buffer[k]);
      output = output.subspan(n);
      start += static_cast<uint32_t>(n);
    }
  }
  void row_ids_in_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                              std::vector<uint32_t>& output) const override {
    inner_->row_ids_in_value_range(ValueMapping<T>::from_code(low),
                                   ValueMapping<T>::from_code(high), start, end, output);
  }
  uint64_t min_value() const override { return ValueMapping<T>::to_code(inner_->min_value()); }
  uint64_t max_value() const override { return ValueMapping<T>::to_code(inner_->max_value()); }
  uint32_t num_values() const override { return inner_->num_values(); }

 private:
  SharedColumnValues<T> inner_;
};

// One column's values across the sources in merged order. `values[i]` is null where source i
// lacks the column; `indexes[i]` is its index (`Empty` where it lacks it). Everything is
// borrowed and must outlive the source.
ReplaySource<uint64_t> merged_value_source(std::span<const ColumnIndex> indexes,
                                           std::span<const SharedColumnValues<uint64_t>> values,
                                           const MergedRowOrder& order);
ReplaySource<u128> merged_value_source(std::span<const ColumnIndex> indexes,
                                       std::span<const SharedColumnValues<u128>> values,
                                       const MergedRowOrder& order);

// Writes the merged text or bytes column. `index_to_write` was built from the ordinal columns'
// indexes (`Empty` where a source lacks the column); `columns[i]` is source i's column or null.
IoResult<void> merge_dict_column(const ColumnIndexSource& index_to_write,
                                 std::span<const DictionaryColumn* const> columns,
                                 const MergedRowOrder& order, Write& output);

}  // namespace vantrel
