// Opened columns. A `Column<T>` pairs a column index (which value positions belong to a row) with
// the shared values; text and byte columns add their dictionary, a sorted-string table whose i-th
// key is the value of ordinal i. `open_u64_column` and `open_dict_column` turn one column's bytes
// (as the directory gives them) into these:
//
//   numeric:    [column index][CodecType][codec payload][u32 LE: length of the column index]
//   dictionary: [dictionary table][numeric column of ordinals][u32 LE: length of the table]
//
// A trailer longer than the bytes before it, or bytes too short for the trailer, are InvalidData.
// Reads clamp a row's positions to the values that exist, so a damaged index never reads past
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/columnar/column_index/column_index.h"
#include "engine/columnar/column_values/column_values.h"
#include "engine/columnar/column_values/compact_space.h"
#include "engine/columnar/column_values/u64_codecs.h"
#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/common/row_id.h"
#include "engine/schema/date_time.h"
#include "engine/sstable/sstable_dictionary.h"

namespace vantrel {

template <class T>
struct Column {
  ColumnIndex index;
  SharedColumnValues<T> values;

  Cardinality cardinality() const { return index.cardinality(); }
  // The row's value positions, never past the stored values.
  PositionRange value_range(RowId row) const {
    return index.value_range(row).clamp_to(values->num_values());
  }
  std::optional<T> first(RowId row) const {
    const PositionRange r = value_range(row);
    if (r.empty()) return std::nullopt;
    return values->value_at(r.start);
  }
  std::vector<T> values_for_row(RowId row) const {
    const PositionRange r = value_range(row);
    std::vector<T> out;
    out.reserve(r.size());
    for (uint32_t p = r.start; p < r.end; ++p) out.push_back(values->value_at(p));
    return out;
  }
};

struct DictionaryColumn {
  std::shared_ptr<const SSTableDictionary<VoidSSTable>> dictionary;
  Column<uint64_t> ords;

  uint64_t num_terms() const { return dictionary->num_terms(); }
  // The value of `ord`, or nothing past the dictionary's terms.
  IoResult<std::optional<std::vector<uint8_t>>> ord_to_term(uint64_t ord) const;
  // Every term, in ordinal order.
  IoResult<std::vector<std::vector<uint8_t>>> terms() const;
};
struct StrColumn : DictionaryColumn {};
struct BytesColumn : DictionaryColumn {};

// A typed column, whichever its type.
using AnyColumn = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>,
                               Column<u128>, Column<DateTime>, BytesColumn, StrColumn>;

// The numeric layout with the values read as T (the codes mapped back by `ValueMapping<T>`).
template <class T>
IoResult<Column<T>> open_numeric_column(SharedBytes bytes);
extern template IoResult<Column<bool>> open_numeric_column<bool>(SharedBytes);
extern template IoResult<Column<int64_t>> open_numeric_column<int64_t>(SharedBytes);
extern template IoResult<Column<uint64_t>> open_numeric_column<uint64_t>(SharedBytes);
extern template IoResult<Column<double>> open_numeric_column<double>(SharedBytes);
extern template IoResult<Column<DateTime>> open_numeric_column<DateTime>(SharedBytes);

// The stored u64 codes themselves.
inline IoResult<Column<uint64_t>> open_u64_column(SharedBytes bytes) {
  return open_numeric_column<uint64_t>(std::move(bytes));
}
// An IP address column: the numeric frame around a 128-bit values block.
IoResult<Column<u128>> open_u128_column(SharedBytes bytes);
// The same column seen as its compact codes.
IoResult<Column<uint64_t>> open_u128_column_as_codes(SharedBytes bytes);
IoResult<DictionaryColumn> open_dict_column(SharedBytes bytes);

}  // namespace vantrel
