/*
 * Checks `FirstValueView` and `CoercedColumnValues` on columns that went through real
 * serialization. The two helpers write values or an index into bytes and reopen them, so the views
 * are read as a reader would see them.
 */
#include "engine/columnar/column_values/views.h"

#include <gtest/gtest.h>

#include "engine/columnar/column_values/u64_serializer.h"

namespace vantrel {
namespace {

// `codes` are the stored u64 codes, and `T` picks the type they are opened as. Signed inputs are
// first turned into codes with `ValueMapping<int64_t>`.
template <class T>
SharedColumnValues<T> values_of(const std::vector<uint64_t>& codes) {
  std::vector<uint8_t> bytes;
  VecWriter writer(bytes);
  EXPECT_TRUE(serialize_u64_values(std::span<const uint64_t>(codes), kColumnValuesCodecs, writer));
  return *open_u64_values<T>(SharedBytes::copy_of(bytes));
}

ColumnIndex index_of(const ColumnIndexSource& source) {
  std::vector<uint8_t> bytes;
  VecWriter writer(bytes);
  EXPECT_TRUE(serialize_column_index(source, writer));
  return *open_column_index(SharedBytes::copy_of(bytes));
}

// Of 5 rows, only rows 1 and 3 hold values (40 and 30), and the other rows read the default 0. The
// range [0, 35] therefore matches the default rows 0, 2 and 4 and row 3, but not row 1.
TEST(FirstValueView, OptionalRowsWithoutValueReadTheDefault) {
  const std::vector<RowId> rows{1, 3};
  FirstValueView view(index_of({ColumnIndexSource::Optional{5, replay_span<RowId>(rows)}}),
                      values_of<uint64_t>({40, 30}), 0);
  EXPECT_EQ(view.num_values(), 5u);
  EXPECT_EQ(collect_values(view), (std::vector<uint64_t>{0, 40, 0, 30, 0}));
  EXPECT_EQ(view.min_value(), 30u);  // the default does not count
  std::vector<uint32_t> out;
  view.row_ids_in_value_range(0, 35, 0, 100, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 2, 3, 4}));
}

// Offsets 0, 2, 2, 5 give row 0 the values 9 and 1, row 1 none, and row 2 the values 7, 2 and 3.
// Row 0 reads 9, row 2 reads 7, and empty row 1 reads the default 4.
TEST(FirstValueView, MultivaluedReadsTheFirstValueOfEachRow) {
  const std::vector<uint64_t> offsets{0, 2, 2, 5};
  FirstValueView view(index_of({ColumnIndexSource::Multivalued{replay_span<uint64_t>(offsets)}}),
                      values_of<uint64_t>({9, 1, 7, 2, 3}), 4);
  EXPECT_EQ(view.num_values(), 3u);
  EXPECT_EQ(collect_values(view), (std::vector<uint64_t>{9, 4, 7}));
}

TEST(FirstValueView, PositionsPastTheValuesReadTheDefault) {
  // A full index over fewer values than rows (damaged column): rows past them have no value.
  FirstValueView view(ColumnIndex::full(), values_of<uint64_t>({5, 6}), 77);
  EXPECT_EQ(view.value_at(1), 6u);
  EXPECT_EQ(view.value_at(2), 77u);
}

TEST(CoercedColumnValues, ValuesAndBounds) {
  const uint64_t kTop = ~uint64_t{0};
  CoercedColumnValues<uint64_t, double> u64_as_f64(values_of<uint64_t>({0, 1, 2, 3, kTop}));
  // The largest u64 rounds to 2^64 as a double.
  EXPECT_EQ(u64_as_f64.value_at(4), 18446744073709551616.0);
  std::vector<uint32_t> out;
  // The bounds come back as [0, 2]: -1.5 is negative and saturates to 0, and 2.5 truncates to 2.
  // That selects rows 0 to 2.
  u64_as_f64.row_ids_in_value_range(-1.5, 2.5, 0, 5, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2}));

  std::vector<uint64_t> codes;
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{-3}}) {
    codes.push_back(ValueMapping<int64_t>::to_code(v));
  }
  CoercedColumnValues<int64_t, double> i64_as_f64(values_of<int64_t>(codes));
  out.clear();
  i64_as_f64.row_ids_in_value_range(1.5, 2.5, 0, 4, out);  // passed on as [1, 2]
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2}));
  // The minimum comes from the inner column's stored minimum, read back through the i64 mapping.
  EXPECT_EQ(i64_as_f64.min_value(), -3.0);

  EXPECT_EQ((NumericalCoercion<int64_t, double>::backward(std::nan(""))), 0);
  EXPECT_EQ((NumericalCoercion<int64_t, double>::backward(-1e300)), INT64_MIN);
  EXPECT_EQ((NumericalCoercion<uint64_t, double>::backward(1e300)), kTop);
  EXPECT_EQ((NumericalCoercion<uint64_t, double>::backward(-2.0)), 0u);

  CoercedColumnValues<uint64_t, int64_t> u64_as_i64(values_of<uint64_t>({5, 9}));
  EXPECT_EQ(u64_as_i64.max_value(), 9);
}

}  // namespace
}  // namespace vantrel
