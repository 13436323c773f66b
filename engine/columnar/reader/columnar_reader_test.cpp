// The columnar reader: footer and directory checks, name lookups, and seeded round trips of every
// column type and shape written by the columnar writer (with and without a row mapping) and read
// back by row, by value range and as u64 codes. Damaged files give an error or a valid answer.
#include "engine/columnar/reader/columnar_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/columnar/reader/column_handle.h"
#include "engine/columnar/reader/columnar_test_support.h"
#include "engine/columnar/writer/columnar_writer.h"

namespace vantrel {
namespace {

using testing_columnar::open_bytes;
using testing_columnar::read_everything;
using testing_columnar::serialize;

// A writer with no recorded column still serialises a file that opens: the row count comes from
// the serialize call, the directory is empty, and a lookup of any name, the empty one included,
// gives an empty list rather than an error.
TEST(ColumnarReader, EmptyFileOpensWithNoColumn) {
  ColumnarWriter writer;
  auto reader = open_bytes(serialize(writer, 12));
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ((*reader)->num_rows(), 12u);
  auto all = (*reader)->all_columns();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  for (const char* name : {"", "a", "body"}) {
    auto named = (*reader)->columns_named(name);
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->empty());
  }
}

// Each case changes the serialised empty three-row file. The offsets index into this exact file,
// so they hold only while the writer lays it out the same way. Every damaged footer must fail with
// kind InvalidData and the exact message listed.
TEST(ColumnarReader, DamagedFootersAreInvalidData) {
  ColumnarWriter writer;
  const auto good = serialize(writer, 3);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // Copies the good bytes and overwrites the one at `at`, so each case differs from the valid file
  // in a single place.
  auto with = [&](size_t at, uint8_t b) {
    auto v = good;
    v[at] = b;
    return v;
  };
  // The third case keeps only the last 19 bytes, too few for the footer; the last case expects its
  // own message rather than the generic one.
  const std::vector<Case> cases = {
      {"format version 2", with(44, 2), "Invalid data"},
      {"magic off by one byte", with(51, 0x43), "Invalid data"},
      {"shorter than the footer", std::vector<uint8_t>(good.end() - 19, good.end()),
       "Invalid data"},
      {"directory longer than the file", with(32, 33),
       "Columnar directory length exceeds the file"},
  };
  for (const Case& c : cases) {
    auto reader = open_bytes(c.bytes);
    ASSERT_FALSE(reader) << c.what;
    EXPECT_EQ(reader.error().kind(), IoErrorKind::InvalidData) << c.what;
    EXPECT_EQ(reader.error().message(), c.text) << c.what;
  }
  auto short_directory = with(32, 31);  // the table loses its first byte
  // Only failure is required here, of any kind and with any message.
  EXPECT_FALSE(open_bytes(short_directory));
}

// A lookup matches the whole name byte for byte: "ab" and "a.b" stay out. The two columns recorded
// under "a" with different types both come back, and this test expects the Str one first.
TEST(ColumnarReader, NamesMatchBytewise) {
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_bool(0, "a", true));
  writer.record_str(0, "a", "t");
  ASSERT_TRUE(writer.record_bool(0, "ab", true));
  ASSERT_TRUE(writer.record_bool(0, "a.b", true));
  auto reader = open_bytes(serialize(writer, 1));
  ASSERT_TRUE(reader);
  auto named = (*reader)->columns_named("a");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ(named->at(0).column_type, ColumnType::Str);
  EXPECT_EQ(named->at(1).column_type, ColumnType::Bool);
}

TEST(ColumnarReader, SignedValuesReadAsTheirCodes) {
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_numerical(0, "i", NumericalValue::i64(-1)));
  ASSERT_TRUE(writer.record_numerical(1, "i", NumericalValue::i64(0)));
  auto reader = open_bytes(serialize(writer, 2));
  ASSERT_TRUE(reader);
  auto named = (*reader)->columns_named("i");
  ASSERT_TRUE(named);
  auto codes = open_handle_as_u64(named->at(0));
  ASSERT_TRUE(codes);
  // The expected codes are the values with their sign bit flipped, so codes sort like the signed
  // values: -1 (all bits set) becomes 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000, one
  // above it.
  EXPECT_EQ(codes->values->value_at(0), 0x7FFFFFFFFFFFFFFFULL);
  EXPECT_EQ(codes->values->value_at(1), 0x8000000000000000ULL);
  // Opened typed, the same column gives back int64 values whose min and max are the recorded ones.
  auto typed = open_handle(named->at(0));
  ASSERT_TRUE(typed);
  const auto& column = std::get<Column<int64_t>>(*typed);
  EXPECT_EQ(column.values->min_value(), -1);
  EXPECT_EQ(column.values->max_value(), 0);
}

// ---- Seeded round trips ------------------------------------------------------------------------

enum class Shape { Full, Optional, Multivalued };

// The values of a model column per old row; T is the typed value read back.
template <class T>
using Rows = std::vector<std::vector<T>>;

// Builds model rows with the caller's generator. Full gives one value per row; Optional gives none
// when rng() % 3 == 0 and one otherwise; Multivalued gives 0 to 3. The generator draws from the
// same rng, so the seed fixes the whole sequence of draws and with it every value.
template <class T, class Gen>
Rows<T> make_rows(std::mt19937_64& rng, uint32_t num_rows, Shape shape, Gen gen) {
  Rows<T> rows(num_rows);
  for (uint32_t r = 0; r < num_rows; ++r) {
    size_t n = 1;
    if (shape == Shape::Optional) n = rng() % 3 == 0 ? 0 : 1;
    if (shape == Shape::Multivalued) n = rng() % 4;
    for (size_t i = 0; i < n; ++i) rows[r].push_back(gen());
  }
  // Forces row 0 to hold two values, so a multivalued model always has a row with more than one
  // value, whatever the draws were.
  if (shape == Shape::Multivalued && num_rows > 0 && rows[0].size() < 2) {
    rows[0] = {gen(), gen()};
  }
  return rows;
}

// Moves each old row's values to its new row, out[old_to_new[old]] = rows[old]: with mapping {2,
// 0, 1}, old row 0 lands in new row 2. The mapping must be a permutation of all row indices; a
// null mapping returns the rows unchanged.
template <class T>
Rows<T> remapped(const Rows<T>& rows, const std::vector<uint32_t>* old_to_new) {
  if (!old_to_new) return rows;
  Rows<T> out(rows.size());
  for (size_t old = 0; old < rows.size(); ++old) out[(*old_to_new)[old]] = rows[old];
  return out;
}

// Values compare by their order-preserving codes (128-bit values by themselves).
template <class T>
auto order_key(const T& v) {
  if constexpr (std::is_same_v<T, u128>) {
    return v;
  } else {
    return ValueMapping<T>::to_code(v);
  }
}

// Checks a typed column against the rows: every row, min/max, and range searches by brute force.
template <class T>
void check_column(const Column<T>& column, const Rows<T>& rows, std::mt19937_64& rng,
                  const char* what) {
  // `all` holds every value in row order, so its positions are the value indices that the range
  // searches below use.
  std::vector<T> all;
  for (uint32_t r = 0; r < rows.size(); ++r) {
    // Compares each row's values, including their order within the row.
    ASSERT_EQ(column.values_for_row(r), rows[r]) << what << " row " << r;
    all.insert(all.end(), rows[r].begin(), rows[r].end());
  }
  const ColumnValues<T>& values = *column.values;
  ASSERT_EQ(values.num_values(), all.size()) << what;
  // With no values there is no min or max to check, and rng() % all.size() below would divide by
  // zero.
  if (all.empty()) return;
  auto less = [](const T& a, const T& b) { return order_key(a) < order_key(b); };
  // 128-bit columns skip the min and max check; for the other types, min and max are compared
  // through their codes, the same order `less` uses.
  if constexpr (!std::is_same_v<T, u128>) {
    EXPECT_EQ(ValueMapping<T>::to_code(values.min_value()),
              ValueMapping<T>::to_code(*std::min_element(all.begin(), all.end(), less)))
        << what;
    EXPECT_EQ(ValueMapping<T>::to_code(values.max_value()),
              ValueMapping<T>::to_code(*std::max_element(all.begin(), all.end(), less)))
        << what;
  }
  // Eight searches with bounds drawn from real values and swapped so that lo is not above hi. The
  // window [start, end) has start in [0, size) and end in [start, size]: with 10 values and start
  // 7, end is 7 to 10, so an empty window can occur.
  for (int i = 0; i < 8; ++i) {
    T lo = all[rng() % all.size()];
    T hi = all[rng() % all.size()];
    if (less(hi, lo)) std::swap(lo, hi);
    const uint32_t start = static_cast<uint32_t>(rng() % all.size());
    const uint32_t end = static_cast<uint32_t>(start + rng() % (all.size() - start + 1));
    // Brute force: the positions whose value lies in [lo, hi], both bounds included.
    std::vector<uint32_t> expected;
    for (uint32_t p = start; p < end; ++p) {
      if (!less(all[p], lo) && !less(hi, all[p])) expected.push_back(p);
    }
    std::vector<uint32_t> got;
    // The result is compared as positions in `all`, the same index space as start and end.
    values.row_ids_in_value_range(lo, hi, start, end, got);
    EXPECT_EQ(got, expected) << what << " range " << i;
  }
}

// A seeded random permutation of 0..num_rows-1, used as an old-to-new row mapping.
std::vector<uint32_t> shuffled_rows(std::mt19937_64& rng, uint32_t num_rows) {
  std::vector<uint32_t> m(num_rows);
  for (uint32_t i = 0; i < num_rows; ++i) m[i] = i;
  std::shuffle(m.begin(), m.end(), rng);
  return m;
}

// One test case: the row count, the shape shared by all model columns, and whether serialisation
// renumbers rows with a shuffled mapping.
struct RoundTrip {
  uint32_t num_rows;
  Shape shape;
  bool mapped;
};

class ColumnarRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ColumnarRoundTrip, EveryTypeReadsBackAsWritten) {
  const RoundTrip p = GetParam();
  // The seed follows from the parameters, so each case repeats exactly: {513, Full, true} seeds
  // 513*31 + 0*7 + 1 = 15904.
  std::mt19937_64 rng(p.num_rows * 31 + static_cast<unsigned>(p.shape) * 7 + p.mapped);
  const uint32_t n = p.num_rows;
  // Every i64 value is k*gcd - 5000 with k below 100000, so all differences between values are
  // multiples of gcd, which lies between 1 and 1000.
  const uint64_t gcd = 1 + rng() % 1000;

  const auto i64s = make_rows<int64_t>(rng, n, p.shape, [&] {
    return static_cast<int64_t>(rng() % 100000) * static_cast<int64_t>(gcd) - 5000;
  });
  // Half the u64 values sit within 3 of UINT64_MAX and the other half below 100, so a column can
  // span almost the whole u64 range.
  const auto u64s = make_rows<uint64_t>(
      rng, n, p.shape, [&] { return rng() % 2 ? UINT64_MAX - rng() % 4 : rng() % 100; });
  // Doubles are -0.0, 0.0 or multiples of 1/8 from -1250 to 1249.875, all exact in a double.
  const auto f64s = make_rows<double>(rng, n, p.shape, [&] {
    switch (rng() % 4) {
      case 0:
        return -0.0;
      case 1:
        return 0.0;
      default:
        return static_cast<double>(static_cast<int64_t>(rng() % 20000) - 10000) / 8.0;
    }
  });
  const auto bools = make_rows<bool>(rng, n, p.shape, [&] { return rng() % 2 == 0; });
  // The cast gives the draw either sign; dividing by 4 keeps the nanoseconds within a quarter of
  // the int64 range.
  const auto dates = make_rows<DateTime>(rng, n, p.shape,
                                         [&] { return DateTime{static_cast<int64_t>(rng()) / 4}; });
  // Addresses are 0, the all-ones maximum, or small values whose upper 64 bits are 0 to 3.
  const auto ips = make_rows<u128>(rng, n, p.shape, [&] {
    switch (rng() % 4) {
      case 0:
        return u128{0};
      case 1:
        return kU128Max;
      default:
        return (u128{rng() % 4} << 64) | (rng() % 1000);
    }
  });
  // Strings come from 40 names, "s0" to "s39", so terms repeat across rows.
  const auto strs =
      make_rows<std::string>(rng, n, p.shape, [&] { return fmt::format("s{}", rng() % 40); });

  ColumnarWriter writer;
  // Only i, u and f get a type registered before recording, and the checks below read them back as
  // int64, uint64 and double. The unregistered u64 column in OptionalColumnWithFullBlocks reads
  // back as int64 instead.
  ASSERT_TRUE(writer.register_column_type("i", ColumnType::I64, false));
  ASSERT_TRUE(writer.register_column_type("u", ColumnType::U64, false));
  ASSERT_TRUE(writer.register_column_type("f", ColumnType::F64, false));
  for (uint32_t r = 0; r < n; ++r) {
    for (int64_t v : i64s[r]) ASSERT_TRUE(writer.record_numerical(r, "i", NumericalValue::i64(v)));
    for (uint64_t v : u64s[r]) ASSERT_TRUE(writer.record_numerical(r, "u", NumericalValue::u64(v)));
    for (double v : f64s[r]) ASSERT_TRUE(writer.record_numerical(r, "f", NumericalValue::f64(v)));
    for (bool v : bools[r]) ASSERT_TRUE(writer.record_bool(r, "b", v));
    for (DateTime v : dates[r]) ASSERT_TRUE(writer.record_datetime(r, "d", v.nanos));
    for (u128 v : ips[r]) {
      std::array<uint8_t, 16> a;
      // Spreads the 128-bit value over 16 bytes, most significant first, so a[0] holds bits 120 to
      // 127.
      for (int k = 0; k < 16; ++k) a[k] = static_cast<uint8_t>(v >> (8 * (15 - k)));
      ASSERT_TRUE(writer.record_ip_addr(r, "ip", a));
    }
    for (const std::string& v : strs[r]) {
      writer.record_str(r, "s", v);
      // Each string is also recorded as bytes under "y", so both dictionary columns share one
      // model.
      ASSERT_TRUE(writer.record_bytes(r, "y", std::vector<uint8_t>(v.begin(), v.end())));
    }
  }
  std::vector<uint32_t> mapping;
  if (p.mapped) mapping = shuffled_rows(rng, n);
  // A null mapping makes remapped return the rows as generated, which matches the unmapped file.
  const std::vector<uint32_t>* m = p.mapped ? &mapping : nullptr;
  const auto bytes =
      p.mapped ? serialize(writer, n, std::span<const uint32_t>(mapping)) : serialize(writer, n);

  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader) << reader.error().display();
  // Panics unless exactly one column has the name, then returns the typed variant by value.
  auto open = [&](const char* name) {
    auto handles = (*reader)->columns_named(name);
    if (!handles || handles->size() != 1) panic(std::string("no column ") + name);
    auto any = open_handle(handles->front());
    if (!any) panic(any.error().display());
    return std::move(*any);
  };
  // Each typed column must match its model rows after they are moved to their new row numbers.
  check_column(std::get<Column<int64_t>>(open("i")), remapped(i64s, m), rng, "i64");
  check_column(std::get<Column<uint64_t>>(open("u")), remapped(u64s, m), rng, "u64");
  check_column(std::get<Column<double>>(open("f")), remapped(f64s, m), rng, "f64");
  check_column(std::get<Column<bool>>(open("b")), remapped(bools, m), rng, "bool");
  check_column(std::get<Column<DateTime>>(open("d")), remapped(dates, m), rng, "date");
  check_column(std::get<Column<u128>>(open("ip")), remapped(ips, m), rng, "ip");

  // Text and bytes: ordinals into the sorted dictionary.
  const auto expected_strs = remapped(strs, m);
  for (const char* name : {"s", "y"}) {
    auto any = open(name);
    // Str and bytes columns are both read through their DictionaryColumn base, so one check covers
    // both.
    const DictionaryColumn& dict =
        std::holds_alternative<StrColumn>(any)
            ? static_cast<const DictionaryColumn&>(std::get<StrColumn>(any))
            : std::get<BytesColumn>(any);
    auto terms = dict.terms();
    ASSERT_TRUE(terms);
    // The dictionary must be sorted; each row's ords index into it and must spell the row's
    // strings in recorded order.
    ASSERT_TRUE(std::is_sorted(terms->begin(), terms->end()));
    for (uint32_t r = 0; r < n; ++r) {
      std::vector<std::string> got;
      for (uint64_t ord : dict.ords.values_for_row(r)) {
        const auto& t = terms->at(ord);
        got.emplace_back(t.begin(), t.end());
      }
      ASSERT_EQ(got, expected_strs[r]) << name << " row " << r;
    }
  }

  // As u64 codes: the stored codes of the typed values.
  auto as_u64 = [&](const char* name) {
    auto handles = (*reader)->columns_named(name);
    auto c = open_handle_as_u64(handles->front());
    if (!c) panic(c.error().display());
    return std::move(*c);
  };
  const auto i_codes = as_u64("i");
  const auto expected_i = remapped(i64s, m);
  // The i64 codes must equal ValueMapping<int64_t>::to_code of each value, row by row.
  for (uint32_t r = 0; r < n; ++r) {
    std::vector<uint64_t> want;
    for (int64_t v : expected_i[r]) want.push_back(ValueMapping<int64_t>::to_code(v));
    ASSERT_EQ(i_codes.values_for_row(r), want);
  }
  const auto ip_codes = as_u64("ip");
  // For 128-bit addresses, only the value count of the code view is compared with the typed view.
  EXPECT_EQ(ip_codes.values->num_values(), std::get<Column<u128>>(open("ip")).values->num_values());

  // The whole read path over the valid file must succeed.
  EXPECT_TRUE(read_everything(bytes));
}

// Names each case from its shape, row count and mapping; {513, Full, true} becomes Full513Mapped.
// kShapes follows the order of Shape.
std::string round_trip_name(const ::testing::TestParamInfo<RoundTrip>& info) {
  static const char* const kShapes[] = {"Full", "Optional", "Multivalued"};
  return std::string(kShapes[static_cast<int>(info.param.shape)]) +
         std::to_string(info.param.num_rows) + (info.param.mapped ? "Mapped" : "");
}

// Row counts of 511, 512 and 513, and of 5119 and 5120, are mixed with every shape and with and
// without a mapping.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ColumnarRoundTrip,
    ::testing::Values(RoundTrip{1, Shape::Full, false}, RoundTrip{511, Shape::Full, false},
                      RoundTrip{512, Shape::Full, false}, RoundTrip{513, Shape::Full, false},
                      RoundTrip{513, Shape::Full, true}, RoundTrip{5119, Shape::Optional, false},
                      RoundTrip{5120, Shape::Optional, true},
                      RoundTrip{700, Shape::Multivalued, false},
                      RoundTrip{700, Shape::Multivalued, true}),
    round_trip_name);

TEST(ColumnarReader, OptionalColumnWithFullBlocks) {
  // Rows of several 65,536-row blocks: dense, sparse and empty blocks in one index.
  const uint32_t n = 3 * 65536 + 17;
  ColumnarWriter writer;
  std::vector<std::vector<uint64_t>> rows(n);
  for (uint32_t r = 0; r < n; ++r) {
    // The first 65,536 rows all hold a value and the second 65,536 hold none. From row 131,072 on,
    // only multiples of 97 hold one, and that rule also covers the last 17 rows.
    const bool present = r < 65536 || (r >= 2 * 65536 && r % 97 == 0);
    if (!present) continue;
    rows[r] = {r * 3ULL};
    ASSERT_TRUE(writer.record_numerical(r, "u", NumericalValue::u64(r * 3ULL)));
  }
  auto reader = open_bytes(serialize(writer, n));
  ASSERT_TRUE(reader);
  auto handles = (*reader)->columns_named("u");
  ASSERT_TRUE(handles);
  auto any = open_handle(handles->front());
  ASSERT_TRUE(any);
  // The u64 values were recorded without a registered type and read back as an int64 column; r * 3
  // stays far inside the int64 range, so the values still compare equal.
  const auto& column = std::get<Column<int64_t>>(*any);
  EXPECT_EQ(column.cardinality(), Cardinality::Optional);
  // Every 13th row is checked against the model; an absent row expects an empty list.
  for (uint32_t r = 0; r < n; r += 13) {
    std::vector<int64_t> want(rows[r].begin(), rows[r].end());
    ASSERT_EQ(column.values_for_row(r), want) << r;
  }
  // A row past the end gives no values rather than an error.
  EXPECT_TRUE(column.values_for_row(n + 5).empty());
}

// ---- Damage ------------------------------------------------------------------------------------

// A small file with one column of every type.
std::vector<uint8_t> small_file_of_every_type() {
  // Recorder results are ignored here; the test that uses this file asserts that it reads back.
  // "u" gets two values in row 0, which makes it multivalued.
  ColumnarWriter writer;
  (void)writer.record_numerical(0, "i", NumericalValue::i64(-3));
  (void)writer.record_numerical(2, "i", NumericalValue::i64(9));
  (void)writer.record_numerical(0, "u", NumericalValue::u64(7));
  (void)writer.record_numerical(0, "u", NumericalValue::u64(8));
  (void)writer.record_numerical(1, "f", NumericalValue::f64(1.5));
  (void)writer.record_bool(2, "b", true);
  (void)writer.record_datetime(1, "d", 1'000'000'000);
  // Only the lowest address byte differs: 1 in row 0 and 5 in row 2.
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  (void)writer.record_ip_addr(0, "ip", ip);
  ip[15] = 5;
  (void)writer.record_ip_addr(2, "ip", ip);
  // Row 0 gets "b" and row 1 gets "a", so the sorted dictionary order is the reverse of the
  // recording order.
  writer.record_str(0, "s", "b");
  writer.record_str(1, "s", "a");
  (void)writer.record_bytes(2, "y", std::vector<uint8_t>{1, 2});
  return serialize(writer, 3);
}

// Changes each byte by +1, +0x80 and +0xFF (that is -1 modulo 256), then tries every strict
// prefix, starting with the empty one. Results are ignored: each read only has to end with an
// error or an answer.
TEST(ColumnarReader, EveryByteChangeAndTruncationIsAnErrorOrAnAnswer) {
  const auto good = small_file_of_every_type();
  ASSERT_TRUE(read_everything(good));
  for (size_t at = 0; at < good.size(); ++at) {
    for (uint8_t delta : {uint8_t{1}, uint8_t{0x80}, uint8_t{0xFF}}) {
      auto bad = good;
      bad[at] = static_cast<uint8_t>(bad[at] + delta);
      (void)read_everything(bad, 64);
    }
  }
  for (size_t len = 0; len < good.size(); ++len) {
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    (void)read_everything(cut, 64);
  }
}

TEST(ColumnarReader, RandomMultiByteDamageIsAnErrorOrAnAnswer) {
  // Multivalued, blockwise-coded and dense optional columns, damaged in several places at once.
  ColumnarWriter writer;
  // In 600 rows, "lin" gets r*1000 + r%7 in every row, "m" gets the two i64 values -r and r in
  // even rows only, and "t" gets one of nine strings in rows not divisible by 5.
  for (uint32_t r = 0; r < 600; ++r) {
    (void)writer.record_numerical(r, "lin", NumericalValue::u64(r * 1000 + r % 7));
    if (r % 2 == 0)
      (void)writer.record_numerical(r, "m", NumericalValue::i64(-static_cast<int64_t>(r)));
    if (r % 2 == 0) (void)writer.record_numerical(r, "m", NumericalValue::i64(r));
    if (r % 5 != 0) writer.record_str(r, "t", fmt::format("v{}", r % 9));
  }
  const auto good = serialize(writer, 600);
  ASSERT_TRUE(read_everything(good));
  // The fixed seed makes the 200 damaged variants the same on every run.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto bad = good;
    const int changes = 1 + static_cast<int>(rng() % 4);
    // Each round overwrites 1 to 4 random positions with random bytes, and a position may be hit
    // twice; max_rows of 700 covers all 600 rows.
    for (int c = 0; c < changes; ++c) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    (void)read_everything(bad, 700);
  }
}

}  // namespace
}  // namespace vantrel
