// Feeds arbitrary bytes to the openers of this folder: the first byte picks a u64 value list, a
// column index or a 128-bit values part, the rest is its bytes. Opening must end with an error
// for damaged input; an opened reader must answer every read without leaving its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/columnar/column_index/column_index.h"
#include "engine/columnar/column_values/compact_space.h"
#include "engine/columnar/column_values/u64_codecs.h"

namespace {

using namespace vantrel;

template <class T>
void read_all(const ColumnValues<T>& values) {
  const uint32_t n = std::min<uint32_t>(values.num_values(), 100000);
  for (uint32_t p = 0; p < n; ++p) (void)values.value_at(p);
  (void)values.min_value();
  (void)values.max_value();
  std::vector<uint32_t> out;
  values.row_ids_in_value_range(values.min_value(), values.max_value(), 0, n + 10, out);
}

void exercise_index(const ColumnIndex& index) {
  for (RowId row = 0; row < 70000; row += 7) (void)index.value_range(row);
  if (index.kind() != ColumnIndex::Kind::Optional) return;
  const OptionalIndex& optional = index.as_optional();
  auto cursor = optional.select_cursor();
  for (uint32_t k = 0; k < std::min<uint32_t>(optional.num_non_null_rows(), 70000); k += 3) {
    (void)cursor.select(k);
    (void)optional.rank(k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SharedBytes bytes = SharedBytes::copy_of(std::span<const uint8_t>(data + 1, size - 1));
  switch (data[0] % 3) {
    case 0:
      if (auto values = open_u64_values<uint64_t>(bytes)) read_all(**values);
      break;
    case 1:
      if (auto index = open_column_index(bytes)) exercise_index(*index);
      break;
    default:
      if (auto reader = open_u128_values(bytes)) {
        read_all(**reader);
        read_all(CompactCodeView(*reader));
      }
  }
  return 0;
}
