// The u64 view of typed columns: codes keep the values' order, batch reads map like single
// reads, and range searches map their bounds back.
#include "engine/columnar/merge/merged_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/columnar/column_values/u64_codecs.h"
#include "engine/columnar/column_values/u64_serializer.h"
#include "engine/common/writer.h"

namespace vantrel {
namespace {

// Builds a typed column the way a reader would get it: the values are mapped to their u64 codes,
// serialized with the column codecs, then reopened as T. The view under test therefore wraps
// decoded stored values.
template <class T>
SharedColumnValues<T> stored(const std::vector<T>& values) {
  std::vector<uint64_t> codes;
  for (T v : values) codes.push_back(ValueMapping<T>::to_code(v));
  std::vector<uint8_t> bytes;
  VecWriter out(bytes);
  EXPECT_TRUE(serialize_u64_values(std::span<const uint64_t>(codes), kColumnValuesCodecs, out));
  auto opened = open_u64_values<T>(SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
  EXPECT_TRUE(opened) << opened.error().display();
  return *opened;
}

TEST(U64View, CodesKeepTheOrderOfTheValues) {
  // Positions 0, 1 and 2 hold 2.0, -1.5 and 0.0. Order-preserving codes must give code(1) <
  // code(2) < code(0), so the min and max codes are those of positions 1 and 0.
  const U64View<double> doubles(stored<double>({2.0, -1.5, 0.0}));
  EXPECT_LT(doubles.value_at(1), doubles.value_at(2));
  EXPECT_LT(doubles.value_at(2), doubles.value_at(0));
  EXPECT_EQ(doubles.min_value(), doubles.value_at(1));
  EXPECT_EQ(doubles.max_value(), doubles.value_at(0));

  const U64View<bool> bools(stored<bool>({false, true, true}));
  EXPECT_EQ(collect_values<uint64_t>(bools), (std::vector<uint64_t>{0, 1, 1}));
  std::vector<uint32_t> rows;
  // The code range [1, 1] maps back to the range true..true, which matches rows 1 and 2.
  bools.row_ids_in_value_range(1, 1, 0, 3, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2}));

  const U64View<int64_t> signed_values(stored<int64_t>({-3, 5}));
  rows.clear();
  // The bounds -10 and 0 are passed as codes and mapped back to i64. Only -3 at row 0 lies inside;
  // 5 at row 1 does not.
  signed_values.row_ids_in_value_range(ValueMapping<int64_t>::to_code(-10),
                                       ValueMapping<int64_t>::to_code(0), 0, 2, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0}));
}

TEST(U64View, BatchReadsMatchSingleReads) {
  std::vector<int64_t> values;
  // These are 300 mixed-sign values from -500 to 499, so every code must survive the signed
  // mapping.
  for (int64_t k = 0; k < 300; ++k) values.push_back((k * 7919) % 1000 - 500);
  const U64View<int64_t> view(stored<int64_t>(values));
  // The starts straddle the 64-value buffer in `values_from`. Start 0 reads 130 values as chunks
  // of 64, 64 and 2. Start 200 reads min(130, 100) = 100 values as chunks of 64 and 36.
  for (uint32_t start : {0u, 1u, 63u, 64u, 200u}) {
    std::vector<uint64_t> batch(std::min<uint32_t>(130, 300 - start));
    view.values_from(start, batch);
    for (uint32_t k = 0; k < batch.size(); ++k) {
      ASSERT_EQ(batch[k], ValueMapping<int64_t>::to_code(values[start + k])) << start + k;
    }
  }
}

}  // namespace
}  // namespace vantrel
