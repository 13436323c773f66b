// The columnar merge, end to end: seeded random segments of every column type and shape are
// written by the columnar writer, merged stacked and shuffled (with deleted rows), and the merged
// file is read back against the model rows and compared, byte for byte, with the file the writer
// makes from the same rows. Then the hand cases: type choice and coercion, required columns,
// dictionary remaps, the empty file, and damaged inputs.
#include "engine/columnar/merge/columnar_merge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/columnar/merge/merged_values.h"
#include "engine/columnar/reader/column_handle.h"
#include "engine/columnar/reader/columnar_test_support.h"
#include "engine/columnar/writer/columnar_serializer.h"
#include "engine/columnar/writer/columnar_writer.h"

namespace vantrel {
namespace {

using testing_columnar::open_bytes;
using testing_columnar::serialize;

// ---- The model ----------------------------------------------------------------------------------

enum class Kind { I64, U64Big, F64, Bool, Date, Ip, Str, Bytes, Facet };
struct ColumnShape {
  const char* name;
  Kind kind;
};
// One column of the random model. The name is both the directory key's name and the lookup key for
// shape_of, and the Kind decides how values are drawn, recorded and typed. Every name in kShapes
// is distinct, so no two shapes share a directory key, even though Str and Facet both store as
// Str.
constexpr ColumnShape kShapes[] = {{"b", Kind::Bool}, {"by", Kind::Bytes},    {"d", Kind::Date},
                           {"f", Kind::F64},  {"facet", Kind::Facet}, {"i", Kind::I64},
                           {"ip", Kind::Ip},  {"s", Kind::Str},       {"u", Kind::U64Big}};

// The type the writer stores for each kind, used as the key type of the expected model. It matches
// the merged type only because drawn I64 values all fit I64 and drawn U64Big values all exceed it,
// so the merge's choice from the extremes never differs.
ColumnType type_of(Kind kind) {
  switch (kind) {
    case Kind::I64:
      return ColumnType::I64;
    case Kind::U64Big:
      return ColumnType::U64;
    case Kind::F64:
      return ColumnType::F64;
    case Kind::Bool:
      return ColumnType::Bool;
    case Kind::Date:
      return ColumnType::DateTime;
    case Kind::Ip:
      return ColumnType::IpAddr;
    case Kind::Str:
    case Kind::Facet:
      return ColumnType::Str;
    case Kind::Bytes:
      return ColumnType::Bytes;
  }
  // Reached only for a value outside the enum's listed members.
  return ColumnType::U64;
}

// A value as the file orders it: the u64/u128 code of a number, the bytes of a term.
struct Val {
  // For numbers, the ValueMapping code. For bools, 0 or 1. For IPs, the 128-bit value itself. The
  // bytes field is for Str, Facet and Bytes. The defaulted == compares both fields, so numeric
  // Vals must leave bytes empty and term Vals must keep code 0.
  u128 code = 0;
  std::string bytes;
  friend bool operator==(const Val&, const Val&) = default;
};
using Rows = std::vector<std::vector<Val>>;  // values per row

// A segment's model rows and the file the writer made from them. The columns map holds only
// columns where some row has a value, since the writer makes nothing for a column without values.
struct Segment {
  uint32_t num_rows = 0;
  std::map<std::string, Rows> columns;  // columns with at least one value
  std::vector<uint8_t> bytes;
  std::shared_ptr<const ColumnarReader> reader;
};

// One merged row, named by its source segment and its row there. The segment pointers stay valid
// because the segments vector is filled before any RowRef is taken and is never resized
// afterwards.
struct RowRef {
  const Segment* segment;
  RowId row;
};

// Draws from small pools so that values repeat across rows and segments. I64 draws from -50..50.
// U64Big is 2^63 plus 0..999, so it is always above I64's maximum. Date is (0..1999)·10^6 − 10^9,
// which spans −10^9 up to 999·10^6.
Val random_value(Kind kind, std::mt19937& rng) {
  switch (kind) {
    case Kind::I64:
      return {ValueMapping<int64_t>::to_code(static_cast<int64_t>(rng() % 101) - 50), {}};
    case Kind::U64Big:
      return {(uint64_t{1} << 63) + rng() % 1000, {}};
    case Kind::F64: {
      static const double kPool[] = {-1.5, 0.0, 2.0, 1e10, -3e-5, 7.25};
      return {ValueMapping<double>::to_code(kPool[rng() % 6]), {}};
    }
    case Kind::Bool:
      return {rng() % 2, {}};
    case Kind::Date:
      return {
          ValueMapping<int64_t>::to_code(static_cast<int64_t>(rng() % 2000) * 1000000 - 1000000000),
          {}};
    case Kind::Ip: {
      static const u128 kPool[] = {
          0, 1, (u128{0xFFFF} << 32) | 0x7F000001, kU128Max, u128{1} << 100, (u128{1} << 100) + 5};
      return {kPool[rng() % 6], {}};
    }
    case Kind::Str:
    case Kind::Facet:
      // There are 25 distinct terms, "t0" to "t24", so terms recur within and across segments and
      // exercise the dictionary union.
      return {0, fmt::format("t{}", rng() % 25)};
    case Kind::Bytes: {
      std::string b;
      const uint32_t len = rng() % 3;
      // Up to two bytes, each taken from the three-character literal; indices 0..2 stay before its
      // terminator. A zero length gives the empty byte string.
      for (uint32_t k = 0; k < len; ++k) b.push_back(static_cast<char>("\x00\x01\xff"[rng() % 3]));
      return {0, b};
    }
  }
  return {};
}

Rows random_rows(Kind kind, uint32_t num_rows, std::mt19937& rng) {
  Rows rows(num_rows);
  // One shape is drawn per column. Full gives exactly one value per row, optional gives 0 or 1,
  // and multivalued gives 0 to 3.
  const int shape = static_cast<int>(rng() % 3);  // full, optional, multivalued
  for (auto& row : rows) {
    const uint32_t n = shape == 0 ? 1 : shape == 1 ? rng() % 2 : rng() % 4;
    for (uint32_t k = 0; k < n; ++k) row.push_back(random_value(kind, rng));
    if (kind == Kind::Facet) {
      // Facet rows are sorted by term so that the model's per-row order agrees with what is read
      // back from the column registered with the third argument set. Str rows keep the order they
      // were drawn in.
      std::sort(row.begin(), row.end(),
                [](const Val& a, const Val& b) { return a.bytes < b.bytes; });
    }
  }
  return rows;
}

const ColumnShape& shape_of(const std::string& name) {
  for (const ColumnShape& s : kShapes) {
    if (name == s.name) return s;
  }
  // Thrown only for a name outside kShapes.
  throw std::logic_error("no column of that name");
}

// Writes `rows` (each a row of some segment) with the columnar writer; `required` columns are
// registered, so they exist even without values.
std::vector<uint8_t> write_rows(const std::vector<RowRef>& rows,
                                const std::vector<std::pair<std::string, ColumnType>>& required) {
  ColumnarWriter writer;
  for (const auto& [name, type] : required) {
    // The third argument is set only for "facet", matching how facet is registered below.
    EXPECT_TRUE(writer.register_column_type(name, type, name == "facet"));
  }
  // Facet is registered on its first recorded value, so a facet column with no value among `rows`
  // is never created. This mirrors the merge dropping a column whose values are all gone.
  bool facet_registered = false;
  // r is the output row, so the rows are written in the order given. For a segment that is rows
  // 0..n-1; for a merge it is the merged order. Each value of one row is recorded under the same
  // r, in sequence.
  for (RowId r = 0; r < rows.size(); ++r) {
    for (const auto& [name, column] : rows[r].segment->columns) {
      const Kind kind = shape_of(name).kind;
      for (const Val& v : column[rows[r].row]) {
        switch (kind) {
          case Kind::I64:
            EXPECT_TRUE(writer.record_numerical(
                r, name, NumericalValue::i64(ValueMapping<int64_t>::from_code(uint64_t(v.code)))));
            break;
          case Kind::U64Big:
            EXPECT_TRUE(writer.record_numerical(r, name, NumericalValue::u64(uint64_t(v.code))));
            break;
          case Kind::F64:
            EXPECT_TRUE(writer.record_numerical(
                r, name, NumericalValue::f64(ValueMapping<double>::from_code(uint64_t(v.code)))));
            break;
          case Kind::Bool:
            EXPECT_TRUE(writer.record_bool(r, name, v.code != 0));
            break;
          case Kind::Date:
            EXPECT_TRUE(writer.record_datetime(r, name,
                                               ValueMapping<int64_t>::from_code(uint64_t(v.code))));
            break;
          case Kind::Ip: {
            std::array<uint8_t, 16> a;
            // Unpacks the code big-endian: a[0] takes the top eight bits and a[15] the lowest. For
            // example, code 1 gives a[15] = 1 and every other byte 0.
            for (int k = 0; k < 16; ++k) a[k] = static_cast<uint8_t>(v.code >> (8 * (15 - k)));
            EXPECT_TRUE(writer.record_ip_addr(r, name, a));
            break;
          }
          case Kind::Facet:
            if (!facet_registered) {
              EXPECT_TRUE(writer.register_column_type(name, ColumnType::Str, true));
              facet_registered = true;
            }
            // After the one-time registration, facet values are recorded as plain strings.
            [[fallthrough]];
          case Kind::Str:
            writer.record_str(r, name, v.bytes);
            break;
          case Kind::Bytes:
            EXPECT_TRUE(writer.record_bytes(
                r, name,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.bytes.data()),
                                         v.bytes.size())));
            break;
        }
      }
    }
  }
  // The row count is rows.size(), so trailing rows with no value still count toward the file's
  // rows.
  return serialize(writer, static_cast<uint32_t>(rows.size()));
}

Segment random_segment(std::mt19937& rng) {
  Segment segment;
  const uint32_t pick = rng() % 10;
  // One draw in ten gives an empty segment, one in ten gives 2000..2499 rows, and the rest give
  // 1..40 rows.
  segment.num_rows = pick == 0 ? 0 : pick == 1 ? 2000 + rng() % 500 : 1 + rng() % 40;
  for (const ColumnShape& shape : kShapes) {
    // Each shape is left out with probability 1/4, so segments differ in which columns they hold.
    if (rng() % 4 == 0) continue;
    Rows rows = random_rows(shape.kind, segment.num_rows, rng);
    // An optional or multivalued column, or any column of an empty segment, can end with no value
    // at all. Such a column is kept out of the model, as the writer would write nothing for it.
    const bool any =
        std::any_of(rows.begin(), rows.end(), [](const auto& r) { return !r.empty(); });
    if (any) segment.columns.emplace(shape.name, std::move(rows));
  }
  std::vector<RowRef> refs;
  for (RowId r = 0; r < segment.num_rows; ++r) refs.push_back({&segment, r});
  segment.bytes = write_rows(refs, {});
  // The reader is opened on segment.bytes.
  auto reader = open_bytes(segment.bytes);
  EXPECT_TRUE(reader) << reader.error().display();
  segment.reader = *reader;
  return segment;
}

// Everything a columnar file holds: per directory key, the values of every row.
using FileModel = std::map<std::pair<std::string, ColumnType>, Rows>;

// Reads every directory entry back into Val codes per row. Dictionary columns go through their
// term ordinals, u128 columns give the raw value, and the rest pass through
// ValueMapping<T>::to_code, so they match the model's codes. The key pairs the name with the
// stored type, so a wrong type choice shows up as a wrong key.
FileModel read_file(const std::vector<uint8_t>& bytes) {
  FileModel model;
  auto reader = open_bytes(bytes);
  EXPECT_TRUE(reader) << reader.error().display();
  if (!reader) return model;
  const uint32_t num_rows = (*reader)->num_rows();
  auto all = (*reader)->all_columns();
  EXPECT_TRUE(all);
  for (const auto& named : *all) {
    auto any = open_handle(named.handle);
    EXPECT_TRUE(any) << any.error().display();
    if (!any) continue;
    Rows rows(num_rows);
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_base_of_v<DictionaryColumn, C>) {
            auto terms = c.terms();
            EXPECT_TRUE(terms);
            for (RowId r = 0; r < num_rows; ++r) {
              for (uint64_t ord : c.ords.values_for_row(r)) {
                // An ordinal past the dictionary is reported and skipped, so terms->at is never
                // called out of range.
                EXPECT_LT(ord, terms->size());
                if (ord >= terms->size()) continue;
                rows[r].push_back({0, std::string(terms->at(ord).begin(), terms->at(ord).end())});
              }
            }
          } else if constexpr (std::is_same_v<C, Column<u128>>) {
            for (RowId r = 0; r < num_rows; ++r) {
              for (u128 v : c.values_for_row(r)) rows[r].push_back({v, {}});
            }
          } else {
            using T = typename std::decay_t<decltype(*c.values)>::value_type;
            for (RowId r = 0; r < num_rows; ++r) {
              for (T v : c.values_for_row(r)) rows[r].push_back({ValueMapping<T>::to_code(v), {}});
            }
          }
        },
        *any);
    model[{named.name, named.handle.column_type}] = std::move(rows);
  }
  return model;
}

// The file model the merged rows should give.
FileModel expected_model(const std::vector<RowRef>& rows,
                         const std::vector<std::pair<std::string, ColumnType>>& required) {
  // Required columns are present with rows.size() empty rows even when no value reaches them.
  // Other columns appear only when some row in `rows` has a value. For example, a column whose
  // values all sit in deleted rows is absent, as the merge drops it.
  FileModel model;
  for (const auto& [name, type] : required) model[{name, type}] = Rows(rows.size());
  for (RowId r = 0; r < rows.size(); ++r) {
    for (const auto& [name, column] : rows[r].segment->columns) {
      if (column[rows[r].row].empty()) continue;
      auto& out = model[{name, type_of(shape_of(name).kind)}];
      // resize is a no-op after the first value of this key, so each key ends with exactly
      // rows.size() rows.
      out.resize(rows.size());
      out[r] = column[rows[r].row];
    }
  }
  return model;
}

// Readers are taken in segment order, so segment i is source segment_ord i. The output is
// collected into a vector, and a merge error is passed up unchanged.
IoResult<std::vector<uint8_t>> merge(
    const std::vector<Segment>& segments,
    const std::vector<std::pair<std::string, ColumnType>>& required, MergedRowOrder order) {
  std::vector<const ColumnarReader*> readers;
  for (const auto& s : segments) readers.push_back(s.reader.get());
  std::vector<uint8_t> out;
  VecWriter sink(out);
  auto r = merge_columnar(readers, required, std::move(order), sink);
  if (!r) return IoFail(r.error());
  return out;
}

// ---- Seeded model tests -------------------------------------------------------------------------

TEST(ColumnarMerge, MergedFilesMatchTheModelAndTheWritersFile) {
  std::mt19937 rng(0x6131);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Zero to three segments, so merges with no input at all are covered.
    std::vector<Segment> segments(rng() % 4);
    for (auto& s : segments) s = random_segment(rng);
    std::vector<std::pair<std::string, ColumnType>> required;
    // Half the rounds give required columns. "i" and "ip" ask for the types the data already has.
    // "req" is held by no segment and is asked under two categories, so it must come out as two
    // empty columns.
    if (rng() % 2)
      required = {{"i", ColumnType::I64},
                  {"ip", ColumnType::IpAddr},
                  {"req", ColumnType::Str},
                  {"req", ColumnType::U64}};
    // Even rounds stack the segments; odd rounds shuffle the surviving rows.
    const bool stacked = round % 2 == 0;
    std::vector<RowRef> rows;
    MergedRowOrder order;
    if (stacked) {
      std::vector<uint32_t> counts;
      for (const auto& s : segments) {
        counts.push_back(s.num_rows);
        // Stacked rows run segment by segment, each in row order, which is what
        // MergedRowOrder::stack gives from the counts.
        for (RowId r = 0; r < s.num_rows; ++r) rows.push_back({&s, r});
      }
      order = MergedRowOrder::stack(counts);
    } else {
      std::vector<RowAddress> addresses;
      std::vector<std::optional<ReadOnlyBitSet>> alive;
      for (uint32_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        // Two in three segments get deletes. Without deletes every row is kept and the segment's
        // alive entry is nullopt.
        const bool deletes = rng() % 3 != 0;
        BitSet set = BitSet::with_max_value(s.num_rows);
        // The keep rate is 800 per mille half the time, else 0 or 200. A rate of 0 deletes every
        // row, so columns whose values are all deleted are met.
        const uint32_t keep_per_mille = rng() % 2 ? 800 : 200 * (rng() % 2);
        for (RowId r = 0; r < s.num_rows; ++r) {
          if (!deletes || rng() % 1000 < keep_per_mille) {
            set.insert(r);
            addresses.push_back({i, r});
          }
        }
        alive.push_back(deletes ? std::optional(ReadOnlyBitSet::from_bitset(set)) : std::nullopt);
      }
      // The model rows are built after the shuffle, from the same addresses, so they follow the
      // merged order exactly.
      std::shuffle(addresses.begin(), addresses.end(), rng);
      for (const RowAddress& a : addresses) rows.push_back({&segments[a.segment_ord], a.row_id});
      order = MergedRowOrder::shuffled(std::move(addresses), std::move(alive));
    }

    auto merged = merge(segments, required, std::move(order));
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(read_file(*merged), expected_model(rows, required));
    // The writer given the merged rows writes the same bytes: merging is invisible to readers.
    EXPECT_EQ(*merged, write_rows(rows, required));
  }
}

// ---- Type choice and coercion -------------------------------------------------------------------

std::vector<uint8_t> one_column(const std::string& name, NumericalValue value) {
  // A one-row file holding a single numerical value; the writer picks the stored type from the
  // value.
  ColumnarWriter writer;
  EXPECT_TRUE(writer.record_numerical(0, name, value));
  return serialize(writer, 1);
}

struct Inputs {
  std::vector<std::vector<uint8_t>> files;
  std::vector<std::shared_ptr<const ColumnarReader>> readers;
  std::vector<const ColumnarReader*> pointers;
  std::vector<uint32_t> rows;

  // files is filled before any reader is opened and is never changed afterwards, so the bytes each
  // reader was opened on stay in place. rows keeps each input's row count for stacked orders and
  // bitset sizes.
  explicit Inputs(std::vector<std::vector<uint8_t>> f) : files(std::move(f)) {
    for (const auto& bytes : files) {
      auto reader = open_bytes(bytes);
      EXPECT_TRUE(reader) << reader.error().display();
      readers.push_back(*reader);
      pointers.push_back(reader->get());
      rows.push_back((*reader)->num_rows());
    }
  }
  IoResult<std::vector<uint8_t>> merge(
      const std::vector<std::pair<std::string, ColumnType>>& required = {}) const {
    // Stacks all inputs in order.
    return merge_in(MergedRowOrder::stack(rows), required);
  }
  IoResult<std::vector<uint8_t>> merge_in(
      MergedRowOrder order,
      const std::vector<std::pair<std::string, ColumnType>>& required = {}) const {
    std::vector<uint8_t> out;
    VecWriter sink(out);
    auto r = merge_columnar(pointers, required, std::move(order), sink);
    if (!r) return IoFail(r.error());
    return out;
  }
};

TEST(ColumnarMerge, NumericalTypeFromStoredExtremes) {
  // One past I64's maximum.
  constexpr uint64_t kTop = uint64_t{1} << 63;  // 2^63
  struct Case {
    const char* what;
    NumericalValue a;
    NumericalValue b;
    ColumnType expected;
    std::vector<Val> values;  // both rows, as codes of the merged type
  };
  // Traces of the rule. With −1 and 2^63−2 both fit I64, giving I64. With 5 and 2^63 the maximum
  // is too big for I64 but the minimum is non-negative, giving U64. With −1 and 2^63 neither fits,
  // giving F64, with 2^63 held exactly as 9223372036854775808.0.
  const std::vector<Case> cases = {
      {"-1 with 2^63 - 2",
       NumericalValue::i64(-1),
       NumericalValue::u64(kTop - 2),
       ColumnType::I64,
       {{ValueMapping<int64_t>::to_code(-1), {}},
        {ValueMapping<int64_t>::to_code(int64_t(kTop - 2)), {}}}},
      {"5 with 2^63",
       NumericalValue::i64(5),
       NumericalValue::u64(kTop),
       ColumnType::U64,
       {{5, {}}, {kTop, {}}}},
      {"-1 with 2^63",
       NumericalValue::i64(-1),
       NumericalValue::u64(kTop),
       ColumnType::F64,
       {{ValueMapping<double>::to_code(-1.0), {}},
        {ValueMapping<double>::to_code(9223372036854775808.0), {}}}},
      {"2^63 - 1 stays U64",
       NumericalValue::i64(3),
       NumericalValue::u64(kTop - 1),
       ColumnType::U64,
       {{3, {}}, {kTop - 1, {}}}},
      {"any F64",
       NumericalValue::i64(3),
       NumericalValue::f64(0.5),
       ColumnType::F64,
       {{ValueMapping<double>::to_code(3.0), {}}, {ValueMapping<double>::to_code(0.5), {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stacked, so merged row 0 comes from a and row 1 from b; the file must hold one column.
    Inputs inputs({one_column("n", c.a), one_column("n", c.b)});
    auto merged = inputs.merge();
    ASSERT_TRUE(merged) << merged.error().display();
    const FileModel model = read_file(*merged);
    ASSERT_EQ(model.size(), 1u);
    EXPECT_EQ(model.begin()->first, (std::pair<std::string, ColumnType>{"n", c.expected}));
    EXPECT_EQ(model.begin()->second, (Rows{{c.values[0]}, {c.values[1]}}));
  }
}

TEST(ColumnarMerge, RequiredTypesAndTheirConflicts) {
  Inputs negative({one_column("n", NumericalValue::i64(-4))});
  Inputs floating({one_column("n", NumericalValue::f64(1.5))});
  Inputs small({one_column("n", NumericalValue::i64(4))});
  struct Case {
    const char* what;
    const Inputs* inputs;
    std::vector<std::pair<std::string, ColumnType>> required;
    // A null error means success. An empty string means InvalidInput with an empty message.
    const char* error;  // null: success
  };
  // I64 and U64 under one name share the numerical category and conflict. The identical pair twice
  // is accepted. U64 cannot take −4, and I64 cannot take 1.5, so both fail with the empty message.
  // F64 takes −4.
  const std::vector<Case> cases = {
      {"I64 and U64 of one name",
       &small,
       {{"n", ColumnType::I64}, {"n", ColumnType::U64}},
       "Required column conflicts with another required column of the same type category."},
      {"the same pair twice", &small, {{"n", ColumnType::U64}, {"n", ColumnType::U64}}, nullptr},
      {"U64 over a negative I64", &negative, {{"n", ColumnType::U64}}, ""},
      {"I64 over an F64", &floating, {{"n", ColumnType::I64}}, ""},
      {"F64 over an I64", &negative, {{"n", ColumnType::F64}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto merged = c.inputs->merge(c.required);
    if (!c.error) {
      ASSERT_TRUE(merged) << merged.error().display();
      continue;
    }
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(merged.error().message(), c.error);
  }
  // The required type wins over the inputs' own: U64 over a non-negative I64.
  auto merged = small.merge({{"n", ColumnType::U64}});
  ASSERT_TRUE(merged);
  // The stored 4 comes out under U64 with code 4.
  EXPECT_EQ(read_file(*merged), (FileModel{{{"n", ColumnType::U64}, Rows{{{4, {}}}}}}));
}

TEST(ColumnarMerge, OneNameUnderTwoCategoriesGivesTwoColumnsNumericalFirst) {
  ColumnarWriter a;
  a.record_str(0, "x", "v");
  ColumnarWriter b;
  ASSERT_TRUE(b.record_numerical(0, "x", NumericalValue::u64(7)));
  // "x" is Str in the first input and numerical in the second. These are two groups, not a
  // conflict.
  Inputs inputs({serialize(a, 1), serialize(b, 1)});
  auto merged = inputs.merge();
  ASSERT_TRUE(merged);
  auto reader = open_bytes(*merged);
  ASSERT_TRUE(reader);
  auto all = (*reader)->all_columns();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The numerical entry sorts before the Str one in the directory. The u64 7 is stored as I64.
  EXPECT_EQ(all->at(0).handle.column_type, ColumnType::I64);  // 7 fits I64
  EXPECT_EQ(all->at(1).handle.column_type, ColumnType::Str);
}

// ---- Required columns, deleted values, the empty file -------------------------------------------

TEST(ColumnarMerge, RequiredColumnThatNoInputHoldsIsWrittenEmpty) {
  ColumnarWriter a;
  // Inputs without columns, of 3 and 0 rows, stacked give 3 rows. The required s and n come out
  // with no values.
  Inputs inputs({serialize(a, 3), serialize(a, 0)});
  auto merged = inputs.merge({{"s", ColumnType::Str}, {"n", ColumnType::I64}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(read_file(*merged),
            (FileModel{{{"n", ColumnType::I64}, Rows(3)}, {{"s", ColumnType::Str}, Rows(3)}}));
  auto reader = open_bytes(*merged);
  ASSERT_TRUE(reader);
  auto handles = (*reader)->columns_named("s");
  ASSERT_TRUE(handles);
  auto any = open_handle(handles->at(0));
  ASSERT_TRUE(any);
  const auto& str = std::get<StrColumn>(*any);
  EXPECT_EQ(str.num_terms(), 0u);
  // An empty required Str column has no terms and Optional ords.
  EXPECT_EQ(str.ords.cardinality(), Cardinality::Optional);
}

TEST(ColumnarMerge, ColumnWhoseValuesWereAllDeletedDisappears) {
  ColumnarWriter a;
  // Row 1 holds the only "gone" value and is deleted by the alive set {0, 2}, so "gone" drops.
  // "kept" keeps only row 2's value 2, which the order places first, and its extremes 2..2 make it
  // I64. Merged row 1 (source row 0) has no value.
  a.record_str(1, "gone", "x");
  ASSERT_TRUE(a.record_numerical(1, "kept", NumericalValue::u64(1)));
  ASSERT_TRUE(a.record_numerical(2, "kept", NumericalValue::u64(2)));
  Inputs inputs({serialize(a, 3)});
  BitSet alive = BitSet::with_max_value(3);
  alive.insert(0);
  alive.insert(2);
  auto order = MergedRowOrder::shuffled({{0, 2}, {0, 0}}, {ReadOnlyBitSet::from_bitset(alive)});
  auto merged = inputs.merge_in(order);
  ASSERT_TRUE(merged);
  EXPECT_EQ(read_file(*merged), (FileModel{{{"kept", ColumnType::I64},
                                            Rows{{{ValueMapping<int64_t>::to_code(2), {}}}, {}}}}));
  // Required, it stays, without values.
  merged = inputs.merge_in(order, {{"gone", ColumnType::Str}});
  ASSERT_TRUE(merged);
  // Two merged rows, both without a value.
  EXPECT_EQ(read_file(*merged).at({"gone", ColumnType::Str}), Rows(2));
}

TEST(ColumnarMerge, NoColumnGivesTheWritersEmptyFile) {
  ColumnarWriter none;
  // Three inputs with no columns, of 5, 0 and 3 rows.
  Inputs inputs({serialize(none, 5), serialize(none, 0), serialize(none, 3)});
  // Stacked: the sum of the rows.
  auto stacked = inputs.merge();
  ASSERT_TRUE(stacked);
  // 5 + 0 + 3 = 8 rows, byte for byte the writer's 8-row empty file.
  EXPECT_EQ(*stacked, serialize(none, 8));
  EXPECT_EQ(stacked->size(), 52u);
  // Shuffled: the surviving rows.
  BitSet alive = BitSet::with_max_value(5);
  alive.insert(4);
  auto shuffled = inputs.merge_in(MergedRowOrder::shuffled(
      {{0, 4}, {2, 0}, {2, 2}}, {ReadOnlyBitSet::from_bitset(alive), std::nullopt, std::nullopt}));
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(*shuffled, serialize(none, 3));
  // No input at all.
  Inputs nothing({});
  auto empty = nothing.merge();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, serialize(none, 0));
  // Pins the empty file's exact bytes, so a layout change shows here as well as against the
  // writer.
  const std::vector<uint8_t> golden = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0,    0,    0,   0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,    32,   0,   0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0x71, 0x77, 0x42};
  EXPECT_EQ(*empty, golden);
}

// ---- Dictionaries -------------------------------------------------------------------------------

std::vector<uint8_t> str_rows(const std::vector<std::vector<std::string>>& rows) {
  // One Str column "s". Row r records its strings in order.
  ColumnarWriter writer;
  for (RowId r = 0; r < rows.size(); ++r) {
    for (const auto& v : rows[r]) writer.record_str(r, "s", v);
  }
  return serialize(writer, static_cast<uint32_t>(rows.size()));
}

// The merged "s" column as its terms in dictionary order and each row's ordinals.
struct DictView {
  std::vector<std::string> terms;
  std::vector<std::vector<uint64_t>> ords;
  friend bool operator==(const DictView&, const DictView&) = default;
  friend std::ostream& operator<<(std::ostream& os, const DictView& v) {
    return os << fmt::format("terms {} ords {}", v.terms, v.ords);
  }
};

DictView dict_view(const std::vector<uint8_t>& bytes) {
  DictView view;
  auto reader = open_bytes(bytes);
  EXPECT_TRUE(reader);
  auto handles = (*reader)->columns_named("s");
  EXPECT_TRUE(handles && handles->size() == 1);
  if (!handles || handles->empty()) return view;
  auto any = open_handle(handles->at(0));
  EXPECT_TRUE(any);
  const auto& str = std::get<StrColumn>(*any);
  auto terms = str.terms();
  EXPECT_TRUE(terms);
  for (const auto& t : *terms) view.terms.emplace_back(t.begin(), t.end());
  // One ordinal list per row of the file.
  for (RowId r = 0; r < (*reader)->num_rows(); ++r) view.ords.push_back(str.ords.values_for_row(r));
  return view;
}

TEST(ColumnarMerge, DictionariesAreUnitedAndOrdinalsRemapped) {
  using R = std::vector<std::string>;  // the values of one row
  struct Case {
    const char* what;
    std::vector<std::vector<std::vector<std::string>>> inputs;
    // An empty alive list means a stacked merge. A nullopt entry means that source has no deletes.
    std::vector<std::optional<std::vector<RowId>>> alive;  // empty: stacked
    std::vector<RowAddress> order;
    DictView expected;
  };
  // First case: dictionaries a,c and b,c unite into a,b,c, so rows a,c,b,c get 0,2,1,2. Second
  // case: b is used only by deleted row 1, so it drops, leaving a,c; order (0,2),(0,0) gives c
  // then a, that is 1 then 0. Third case: b is dead in source 0 but used by source 1's row 0, so
  // it stays; the order z,a,b gives 2,0,1.
  const std::vector<Case> cases = {
      {"a c + b c, stacked",
       {{R{"a"}, R{"c"}}, {R{"b"}, R{"c"}}},
       {},
       {},
       {{"a", "b", "c"}, {{0}, {2}, {1}, {2}}}},
      {"a term only deleted rows use is dropped",
       {{R{"a"}, R{"b"}, R{"c"}}},
       {std::vector<RowId>{0, 2}},
       {{0, 2}, {0, 0}},
       {{"a", "c"}, {{1}, {0}}}},
      {"alive in one source, dead in the other",
       {{R{"a"}, R{"b"}}, {R{"b"}, R{"z"}}},
       {std::vector<RowId>{0}, std::nullopt},
       {{1, 1}, {0, 0}, {1, 0}},
       {{"a", "b", "z"}, {{2}, {0}, {1}}}},
      {"a source without the column", {{R{"q"}}, {}}, {}, {}, {{"q"}, {{0}, {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> files;
    for (const auto& rows : c.inputs) {
      // An empty row list stands for a two-row file with no columns. In the last case this gives
      // merged rows 1 and 2 with no values.
      if (rows.empty()) {
        ColumnarWriter none;
        files.push_back(serialize(none, 2));
      } else {
        files.push_back(str_rows(rows));
      }
    }
    Inputs inputs(std::move(files));
    IoResult<std::vector<uint8_t>> merged;
    if (c.alive.empty()) {
      merged = inputs.merge();
    } else {
      std::vector<std::optional<ReadOnlyBitSet>> sets;
      for (size_t i = 0; i < c.alive.size(); ++i) {
        if (!c.alive[i]) {
          sets.push_back(std::nullopt);
          continue;
        }
        // Each bitset is sized by that input's row count.
        BitSet set = BitSet::with_max_value(inputs.rows[i]);
        for (RowId r : *c.alive[i]) set.insert(r);
        sets.push_back(ReadOnlyBitSet::from_bitset(set));
      }
      merged = inputs.merge_in(MergedRowOrder::shuffled(c.order, std::move(sets)));
    }
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(dict_view(*merged), c.expected);
  }
}

// ---- Damaged inputs -----------------------------------------------------------------------------

TEST(ColumnarMerge, RowCountsThatDisagreeWithTheColumnsAreInvalidData) {
  ColumnarWriter writer;
  // Five rows with one value each, making a full column.
  for (RowId r = 0; r < 5; ++r)
    ASSERT_TRUE(writer.record_numerical(r, "n", NumericalValue::u64(r)));
  auto bytes = serialize(writer, 5);
  // The footer claims 6 rows; the full column holds 5 values.
  bytes[bytes.size() - 12] = 6;
  Inputs inputs({bytes});
  auto merged = inputs.merge();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), IoErrorKind::InvalidData);
  // A merged row past the file's rows.
  Inputs good({serialize(writer, 5)});
  ColumnarWriter again;
  for (RowId r = 0; r < 5; ++r) ASSERT_TRUE(again.record_numerical(r, "n", NumericalValue::u64(r)));
  // The order names row 5, one past the five rows the file holds. The merge must report
  // InvalidData rather than read past the column.
  Inputs five({serialize(again, 5)});
  merged = five.merge_in(MergedRowOrder::shuffled({{0, 5}}, {std::nullopt}));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), IoErrorKind::InvalidData);
}

// Every byte of an input changed, and the input cut at every length: the merge either fails or
// writes a file the reader reads through. Never a crash or an out-of-range read.
TEST(ColumnarMerge, DamagedInputsGiveAnErrorOrAReadableFile) {
  std::mt19937 rng(0xDA3A6E);
  Segment segment;
  // Redraws until a segment holds at least 7 of the 9 columns and has 3 to 8 rows. The file then
  // stays small enough to damage at every position while covering most column types.
  while (segment.columns.size() < 7 || segment.num_rows > 8 || segment.num_rows < 3) {
    segment = random_segment(rng);
  }
  const std::vector<uint8_t> good = segment.bytes;
  auto try_merge = [&](const std::vector<uint8_t>& bytes) {
    auto reader = open_bytes(bytes);
    // Bytes the reader refuses are skipped; only files that open are merged.
    if (!reader) return;
    const uint32_t n = (*reader)->num_rows();
    // The same reader serves as both inputs.
    const ColumnarReader* readers[] = {reader->get(), reader->get()};
    // A damaged row count is met stacked; a shuffled order over billions of rows only costs time.
    for (int shuffled = 0; shuffled < (n == segment.num_rows ? 2 : 1); ++shuffled) {
      MergedRowOrder order;
      if (shuffled) {
        BitSet alive = BitSet::with_max_value(n);
        std::vector<RowAddress> rows;
        // Input 1 keeps its even rows, then all rows of input 0 follow, since input 0 has no
        // bitset. For example, n = 5 gives 3 + 5 = 8 merged rows.
        for (RowId r = 0; r < n; r += 2) {
          alive.insert(r);
          rows.push_back({1, r});
        }
        for (RowId r = 0; r < n; ++r) rows.push_back({0, r});
        order = MergedRowOrder::shuffled(std::move(rows),
                                         {std::nullopt, ReadOnlyBitSet::from_bitset(alive)});
      } else {
        const uint32_t counts[] = {n, n};
        order = MergedRowOrder::stack(counts);
      }
      std::vector<uint8_t> out;
      VecWriter sink(out);
      // "s" is required as Str, so the merge may also have to coerce the segment's own "s". Only a
      // successful output is read through.
      if (merge_columnar(readers, {{"s", ColumnType::Str}}, std::move(order), sink)) {
        EXPECT_TRUE(testing_columnar::read_everything(out));
      }
    }
  };
  for (size_t at = 0; at < good.size(); ++at) {
    auto flipped = good;
    // Flips one bit per position, cycling the bit with the position; for example, byte 9 has bit 1
    // flipped.
    flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
    try_merge(flipped);
    // Prefixes from empty up to one byte short of the whole file.
    try_merge(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(at)));
  }
}

}  // namespace
}  // namespace vantrel
