// Test helpers of the column store: write a `ColumnarWriter` to bytes, open bytes as a reader,
// and read everything a file holds (every column opened both ways, every row of every column,
// a few range searches) so that damaged files can be fed through every read path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/columnar/reader/column_handle.h"
#include "engine/columnar/reader/columnar_reader.h"
#include "engine/columnar/writer/columnar_writer.h"
#include "engine/common/writer.h"

namespace vantrel::testing_columnar {

inline std::vector<uint8_t> serialize(ColumnarWriter& writer, uint32_t num_rows,
                                      std::optional<std::span<const uint32_t>> mapping = {}) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  auto r = writer.serialize_columnar(num_rows, mapping, sink);
  if (!r) panic("serialize_columnar failed: " + r.error().display());
  return out;
}

inline IoResult<std::shared_ptr<const ColumnarReader>> open_bytes(const std::vector<uint8_t>& b) {
  return ColumnarReader::open(FileSlice(SharedBytes::copy_of(std::span<const uint8_t>(b))));
}

// Reads every row of `column` (at most `max_rows`) and runs range searches over its values.
template <class T>
void touch_column(const Column<T>& column, uint32_t num_rows, uint32_t max_rows) {
  const ColumnValues<T>& values = *column.values;
  const uint32_t n = values.num_values();
  volatile size_t sink = 0;
  const uint32_t rows = std::min(num_rows, max_rows);
  for (uint32_t row = 0; row < rows + 2 && row < std::numeric_limits<uint32_t>::max(); ++row) {
    for (const T& v : column.values_for_row(row)) sink = sink + (v == T{} ? 1 : 2);
  }
  if (n == 0) return;
  const T lo = values.min_value();
  const T hi = values.max_value();
  std::vector<uint32_t> out;
  values.row_ids_in_value_range(lo, hi, 0, std::min(n, max_rows), out);
  out.clear();
  values.row_ids_in_value_range(hi, lo, 0, std::min(n, max_rows), out);
  sink = sink + out.size();
}

// Opens and reads everything; returns the first error met (a damaged file may fail anywhere).
inline IoResult<void> read_everything(std::span<const uint8_t> bytes, uint32_t max_rows = 4096) {
  auto reader = ColumnarReader::open(FileSlice(SharedBytes::copy_of(bytes)));
  if (!reader) return IoFail(reader.error());
  auto columns = (*reader)->all_columns();
  if (!columns) return IoFail(columns.error());
  const uint32_t num_rows = (*reader)->num_rows();
  for (const auto& column : *columns) {
    auto named = (*reader)->columns_named(std::span<const uint8_t>(column.name_bytes));
    if (!named) return IoFail(named.error());
    auto as_u64 = open_handle_as_u64(column.handle);
    if (as_u64) touch_column(*as_u64, num_rows, max_rows);
    auto any = open_handle(column.handle);
    if (!any) continue;
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_base_of_v<DictionaryColumn, C>) {
            touch_column(c.ords, num_rows, max_rows);
            if (c.num_terms() < 10000) (void)c.terms();
          } else {
            touch_column(c, num_rows, max_rows);
          }
        },
        *any);
  }
  return {};
}

}  // namespace vantrel::testing_columnar
