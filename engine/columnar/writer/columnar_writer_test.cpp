// Column recording and serialisation, read back through the columnar reader: the exact bytes of
// the empty file, the shapes and types a column takes, the refusals, the sort order, directory
// keys and order, and row mappings.
#include "engine/columnar/writer/columnar_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/columnar/reader/column_handle.h"
#include "engine/columnar/reader/columnar_reader.h"
#include "engine/columnar/reader/columnar_test_support.h"
#include "engine/columnar/writer/columnar_serializer.h"
#include "engine/common/panic.h"

namespace vantrel {
namespace {

using testing_columnar::open_bytes;
using testing_columnar::serialize;

// Builds the whole file a writer with no column produces: forty fixed bytes, then the row count as
// four little-endian bytes (7 gives 07 00 00 00), then eight fixed trailing bytes, 52 in all.
std::vector<uint8_t> empty_body(uint32_t num_rows) {
  std::vector<uint8_t> b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4,  0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(num_rows >> (8 * i)));
  b.insert(b.end(), {1, 0, 0, 0, 0x02, 0x71, 0x77, 0x42});
  return b;
}

TEST(ColumnarWriter, NoColumnGivesThe52ByteBody) {
  // Zero, a small count and the largest u32 check that the row count is written bytewise and read
  // back unchanged.
  for (uint32_t num_rows : {0u, 7u, 0xFFFFFFFFu}) {
    ColumnarWriter writer;
    const auto bytes = serialize(writer, num_rows);
    EXPECT_EQ(bytes, empty_body(num_rows)) << num_rows;
    auto reader = open_bytes(bytes);
    ASSERT_TRUE(reader);
    EXPECT_EQ((*reader)->num_rows(), num_rows);
  }
}

TEST(ColumnarWriter, EmptyWriterAccountsSevenPagesAndSixTables) {
  ColumnarWriter writer;
  // Nothing is mapped yet, but each of the six column maps counts a 4-slot table (4·8 = 32 bytes)
  // and a page, and the shared arena counts one page. That gives 6·32 + 7·1'048'576 = 7'340'224.
  EXPECT_EQ(writer.memory_usage(), 7'340'224u);
  // This call makes the text map and the shared arena for real, but they cost what they were
  // already counted at, so only the dictionary adds to the total.
  writer.record_str(0, "s", "x");
  // A new dictionary table of four slots.
  EXPECT_EQ(writer.memory_usage(), 7'340'224u + 32u);
}

// The column `name` of `type`, opened as stored u64 codes.
Column<uint64_t> u64_column(const std::vector<uint8_t>& bytes, std::string_view name,
                            ColumnType type) {
  // Panics instead of returning an error, so a file that cannot be read back fails the calling
  // test at once.
  auto reader = open_bytes(bytes);
  if (!reader) panic("open: " + reader.error().display());
  auto handles = (*reader)->columns_named(name);
  if (!handles) panic("columns_named: " + handles.error().display());
  // One name may have a column of each type, so handles of other types are skipped and the first
  // handle of `type` is opened.
  for (const ColumnHandle& h : *handles) {
    if (h.column_type != type) continue;
    auto column = open_handle_as_u64(h);
    if (!column) panic("open_handle_as_u64: " + column.error().display());
    return std::move(*column);
  }
  panic("no such column");
}

std::vector<std::vector<uint64_t>> rows_of(const Column<uint64_t>& column, uint32_t num_rows) {
  std::vector<std::vector<uint64_t>> rows;
  for (uint32_t r = 0; r < num_rows; ++r) rows.push_back(column.values_for_row(r));
  return rows;
}

TEST(ColumnarWriter, ColumnShapeFollowsTheRecordedRows) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint64_t>> values;
    uint32_t num_rows;
    Cardinality cardinality;
    std::vector<std::vector<uint64_t>> rows;
  };
  // The expected cardinality is Full when every row has one value and Optional when some rows have
  // none and no row has two. It becomes Multivalued as soon as any single row has two values.
  const std::vector<Case> cases = {
      {"one value per row", {{0, 5}, {1, 7}, {2, 9}}, 3, Cardinality::Full, {{5}, {7}, {9}}},
      {"rows 0 and 1 of 3", {{0, 5}, {1, 7}}, 3, Cardinality::Optional, {{5}, {7}, {}}},
      {"rows 0 and 2", {{0, 5}, {2, 7}}, 3, Cardinality::Optional, {{5}, {}, {7}}},
      {"first value at row 2", {{2, 4}}, 3, Cardinality::Optional, {{}, {}, {4}}},
      {"two values at row 2", {{2, 4}, {2, 6}}, 3, Cardinality::Multivalued, {{}, {}, {4, 6}}},
      {"two values at row 1",
       {{0, 1}, {1, 2}, {1, 3}, {2, 4}},
       3,
       Cardinality::Multivalued,
       {{1}, {2, 3}, {4}}},
  };
  for (const Case& c : cases) {
    ColumnarWriter writer;
    for (auto [row, v] : c.values)
      ASSERT_TRUE(writer.record_numerical(row, "n", NumericalValue::u64(v)));
    // Values below 2^63 - 1 keep the column I64: codes carry the flipped sign bit.
    const auto column = u64_column(serialize(writer, c.num_rows), "n", ColumnType::I64);
    EXPECT_EQ(column.cardinality(), c.cardinality) << c.what;
    auto rows = rows_of(column, c.num_rows);
    for (auto& row : rows) {
      // Undoes the flip: 5 is stored as 2^63 + 5, and XOR with 2^63 gives 5 back.
      for (auto& v : row) v ^= uint64_t{1} << 63;
    }
    EXPECT_EQ(rows, c.rows) << c.what;
  }
}

TEST(ColumnarWriter, MultivaluedStartOffsets) {
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_numerical(2, "n", NumericalValue::u64(4)));
  ASSERT_TRUE(writer.record_numerical(2, "n", NumericalValue::u64(6)));
  const auto column = u64_column(serialize(writer, 3), "n", ColumnType::I64);
  ASSERT_EQ(column.index.kind(), ColumnIndex::Kind::Multivalued);
  // There is one start offset per row plus one, and row r's values lie between offsets r and r +
  // 1. So {0, 0, 0, 2} leaves rows 0 and 1 empty and gives row 2 both values.
  EXPECT_EQ(collect_values(*column.index.as_multivalued().start_offsets()),
            (std::vector<uint32_t>{0, 0, 0, 2}));
}

TEST(ColumnarWriter, NumericalTypeIsTheNarrowestThatHoldsEveryValue) {
  struct Case {
    std::vector<NumericalValue> values;
    NumericalType type;
  };
  // 2^63 − 1 already makes the column U64 while 2^63 − 2 keeps it I64. −1 with 2^63 fits neither
  // integer type and falls to F64, as does 3 with 0.5.
  const std::vector<Case> cases = {
      {{NumericalValue::u64(9'223'372'036'854'775'807ULL)}, NumericalType::U64},
      {{NumericalValue::u64(9'223'372'036'854'775'806ULL)}, NumericalType::I64},
      {{NumericalValue::i64(-1), NumericalValue::u64(uint64_t{1} << 63)}, NumericalType::F64},
      {{NumericalValue::i64(-1), NumericalValue::u64(3)}, NumericalType::I64},
      {{NumericalValue::u64(3), NumericalValue::f64(0.5)}, NumericalType::F64},
  };
  for (const Case& c : cases) {
    ColumnarWriter writer;
    for (uint32_t i = 0; i < c.values.size(); ++i) {
      ASSERT_TRUE(writer.record_numerical(i, "n", c.values[i]));
    }
    // The first value's debug text names the failing case.
    EXPECT_EQ(writer.numerical_type_of("n"), c.type) << c.values[0].debug();
  }
}

TEST(ColumnarWriter, RefusalsLeaveTheColumnUnchanged) {
  ColumnarWriter writer;
  // Forcing U64 up front makes the column refuse other numerical types, even an I64 such as 5 that
  // U64 could hold.
  ASSERT_TRUE(writer.register_column_type("u", ColumnType::U64, false));
  ASSERT_TRUE(writer.record_numerical(0, "u", NumericalValue::u64(1)));
  auto refused = writer.record_numerical(1, "u", NumericalValue::i64(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VantrelError::Kind::InvalidArgument);
  EXPECT_EQ(refused.error().text(),
            "Input type forbidden. This column has been forced to type U64, received I64(5)");

  // A three-byte name with the 0 byte in the middle; the (pointer, length) constructor keeps all
  // three bytes instead of stopping at the 0.
  const std::string zero_name("a\0b", 3);
  // All six calls run before any result is checked. record_str is absent because it keys the 0
  // byte as 0x30 instead of refusing it.
  const std::vector<Result<void>> zero_refusals = {
      writer.register_column_type(zero_name, ColumnType::Bool, false),
      writer.record_numerical(0, zero_name, NumericalValue::u64(1)),
      writer.record_datetime(0, zero_name, 1),
      writer.record_bool(0, zero_name, true),
      writer.record_ip_addr(0, zero_name, std::array<uint8_t, 16>{}),
      writer.record_bytes(0, zero_name, std::vector<uint8_t>{1}),
  };
  for (const auto& r : zero_refusals) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "key may not contain the 0 byte");
  }

  const auto bytes = serialize(writer, 2);
  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader);
  auto all = (*reader)->all_columns();
  ASSERT_TRUE(all);
  // Neither the refused registration nor the refused records left a column behind.
  ASSERT_EQ(all->size(), 1u);  // no half-written column
  const auto column = u64_column(bytes, "u", ColumnType::U64);
  // Row 0 keeps its 1 and row 1 has nothing, as the refused I64(5) was never recorded.
  EXPECT_EQ(rows_of(column, 2), (std::vector<std::vector<uint64_t>>{{1}, {}}));
}

TEST(ColumnarWriter, ForcingATypeTheColumnCannotTakePanics) {
  ColumnarWriter writer;
  // After −1 the column can no longer be forced to U64, so the call below panics instead of
  // returning an error.
  ASSERT_TRUE(writer.record_numerical(0, "n", NumericalValue::i64(-1)));
  // The panic arrives as a C++ exception of type Panic, which lets the test catch it and check its
  // message.
  try {
    (void)writer.register_column_type("n", ColumnType::U64, false);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(
        p.what(),
        "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
  }
}

TEST(ColumnarWriter, RowOrderForSort) {
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_numerical(0, "f", NumericalValue::f64(3.0)));
  ASSERT_TRUE(writer.record_numerical(2, "f", NumericalValue::f64(1.0)));
  ASSERT_TRUE(writer.record_datetime(1, "d", -5));
  ASSERT_TRUE(writer.record_datetime(1, "d", -100));  // only the first value of a row counts
  writer.record_str(0, "s", "x");
  // Row 1 has no f value and sorts as 0.0. Ascending order gives 0.0 (row 1), 1.0 (row 2), 3.0
  // (row 0), and reversed order is the mirror of that.
  EXPECT_EQ(writer.row_order_for_sort("f", 3, false), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(writer.row_order_for_sort("f", 3, true), (std::vector<uint32_t>{0, 2, 1}));
  // Row 1's first d value, −5, sorts before the 0.0 of rows 0 and 2. Those two keep their old
  // order because the sort is stable.
  EXPECT_EQ(writer.row_order_for_sort("d", 3, false), (std::vector<uint32_t>{1, 0, 2}));
  // A text column is neither numerical nor date-time, so it gives no order, just like an unknown
  // name.
  EXPECT_EQ(writer.row_order_for_sort("s", 3, false), std::vector<uint32_t>{});
  EXPECT_EQ(writer.row_order_for_sort("none", 3, false), std::vector<uint32_t>{});
}

TEST(ColumnarWriter, TextColumnsStoreOrdinalsOfTheSortedDictionary) {
  ColumnarWriter writer;
  writer.record_str(0, "s", "b");
  writer.record_str(1, "s", "a");
  writer.record_str(2, "s", "b");
  // Registered with sort_row_values set, so each row's ordinals are written sorted.
  ASSERT_TRUE(writer.register_column_type("facet", ColumnType::Str, true));
  writer.record_str(0, "facet", "b");
  writer.record_str(0, "facet", "a");
  writer.record_str(0, "plain", "b");
  writer.record_str(0, "plain", "a");
  const auto bytes = serialize(writer, 3);

  const auto s = u64_column(bytes, "s", ColumnType::Str);
  // The dictionary is sorted at serialisation, so "a" gets ordinal 0 and "b" ordinal 1, whatever
  // order they were recorded in.
  EXPECT_EQ(rows_of(s, 3), (std::vector<std::vector<uint64_t>>{{1}, {0}, {1}}));
  const auto facet = u64_column(bytes, "facet", ColumnType::Str);
  // Row 0 received "b" then "a", and the flag sorts them to {0, 1}.
  EXPECT_EQ(facet.values_for_row(0), (std::vector<uint64_t>{0, 1}));
  const auto plain = u64_column(bytes, "plain", ColumnType::Str);
  // Made by record_str alone, this column keeps recording order: "b" then "a".
  EXPECT_EQ(plain.values_for_row(0), (std::vector<uint64_t>{1, 0}));

  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader);
  auto handles = (*reader)->columns_named("s");
  ASSERT_TRUE(handles);
  // Opened as its typed column rather than as u64 codes, so the dictionary can be read back.
  auto any = open_handle(handles->at(0));
  ASSERT_TRUE(any);
  const auto& str = std::get<StrColumn>(*any);
  auto terms = str.terms();
  ASSERT_TRUE(terms);
  EXPECT_EQ(*terms, (std::vector<std::vector<uint8_t>>{{'a'}, {'b'}}));
}

TEST(ColumnarWriter, ZeroByteInATextColumnNameKeysAs0x30) {
  ColumnarWriter writer;
  writer.record_str(0, std::string_view("a\0b", 3), "v");
  auto reader = open_bytes(serialize(writer, 1));
  ASSERT_TRUE(reader);
  // The key is the name with its 0 byte turned into 0x30, followed by a 0 byte and then the column
  // type's byte.
  EXPECT_EQ(column_directory_key(std::string_view("a\0b", 3), ColumnType::Str),
            (std::vector<uint8_t>{0x61, 0x30, 0x62, 0x00, 0x04}));
  auto all = (*reader)->all_columns();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at(0).name, "a0b");
}

TEST(ColumnarWriter, ColumnsAreWrittenInDirectoryKeyOrder) {
  ColumnarWriter writer;
  writer.record_str(0, "a", "x");
  ASSERT_TRUE(writer.record_numerical(0, "a", NumericalValue::i64(-1)));
  ASSERT_TRUE(writer.record_bool(0, "a.b", true));
  // 61 00 keys as 61 30, which sorts after 61 2F although the raw name sorts first.
  writer.record_str(0, std::string_view("a\0", 2), "y");
  writer.record_str(0, "a/", "z");
  auto reader = open_bytes(serialize(writer, 1));
  ASSERT_TRUE(reader);
  auto all = (*reader)->all_columns();
  ASSERT_TRUE(all);
  std::vector<std::pair<std::string, ColumnType>> order;
  for (const auto& c : *all) order.emplace_back(c.name, c.handle.column_type);
  // Keys compare bytewise. Both "a" keys continue with the 0 byte, so they come first, ordered by
  // their type byte. Then come "a.b" (61 2E), "a/" (61 2F) and the keyed "a0" (61 30).
  const std::vector<std::pair<std::string, ColumnType>> expected = {{"a", ColumnType::I64},
                                                                    {"a", ColumnType::Str},
                                                                    {"a.b", ColumnType::Bool},
                                                                    {"a/", ColumnType::Str},
                                                                    {"a0", ColumnType::Str}};
  EXPECT_EQ(order, expected);
  // The ranges are contiguous and cover the column data.
  uint64_t at = (*reader)->column_data().start();
  for (const auto& c : *all) {
    EXPECT_EQ(c.handle.bytes.start(), at);
    at = c.handle.bytes.end();
  }
  EXPECT_EQ(at, (*reader)->column_data().end());
}

TEST(ColumnarWriter, NamesThatCollideAfterKeyingAreRefused) {
  ColumnarWriter writer;
  writer.record_str(0, std::string_view("a\0", 2), "x");
  // "a\0" keys as "a0", the same key as this name. Recording accepts both, and only serialisation
  // finds the clash.
  writer.record_str(0, "a0", "y");
  std::vector<uint8_t> out;
  VecWriter sink(out);
  auto r = writer.serialize_columnar(1, std::nullopt, sink);
  ASSERT_FALSE(r);
  // The clash comes back as an I/O error of kind InvalidInput, not as a panic.
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
}

TEST(ColumnarWriter, RowMappingPermutesRowsAndKeepsValueOrder) {
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_numerical(0, "n", NumericalValue::i64(10)));
  ASSERT_TRUE(writer.record_numerical(1, "n", NumericalValue::i64(20)));
  ASSERT_TRUE(writer.record_numerical(1, "n", NumericalValue::i64(30)));
  // old_to_new[old] gives the new row: old row 0 (10) becomes new row 1, and old row 1 (20, 30)
  // becomes new row 0.
  const std::vector<uint32_t> swap = {1, 0};
  const auto column =
      u64_column(serialize(writer, 2, std::span<const uint32_t>(swap)), "n", ColumnType::I64);
  ASSERT_EQ(column.index.kind(), ColumnIndex::Kind::Multivalued);
  // New row 0 has two values and new row 1 has one, so the offsets are 0, 2, 3.
  EXPECT_EQ(collect_values(*column.index.as_multivalued().start_offsets()),
            (std::vector<uint32_t>{0, 2, 3}));
  const uint64_t bias = uint64_t{1} << 63;
  // Values follow the new row order and, within a row, their recording order: 20, 30, then 10,
  // each biased by 2^63 as I64 codes.
  EXPECT_EQ(collect_values(*column.values),
            (std::vector<uint64_t>{bias + 20, bias + 30, bias + 10}));
}

TEST(ColumnarWriter, RowsPastNumRowsAreACallerBug) {
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_bool(3, "b", true));
  std::vector<uint8_t> out;
  VecWriter sink(out);
  // Row 3 is not below num_rows 3, so serialisation panics instead of returning an error.
  EXPECT_THROW((void)writer.serialize_columnar(3, std::nullopt, sink), Panic);
}

TEST(ColumnarWriter, RegisteredButUnfilledColumnIsPresent) {
  for (uint32_t num_rows : {0u, 4u}) {
    ColumnarWriter writer;
    ASSERT_TRUE(writer.register_column_type("u", ColumnType::U64, false));
    const auto column = u64_column(serialize(writer, num_rows), "u", ColumnType::U64);
    // With zero rows no row lacks a value, so the empty column counts as Full; with four empty
    // rows it is Optional.
    EXPECT_EQ(column.cardinality(), num_rows == 0 ? Cardinality::Full : Cardinality::Optional);
    EXPECT_EQ(column.values->num_values(), 0u);
    for (uint32_t r = 0; r < num_rows; ++r) EXPECT_TRUE(column.values_for_row(r).empty());
  }
}

}  // namespace
}  // namespace vantrel
