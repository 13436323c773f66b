// The column index merge: cardinality after stacked and shuffled merges, and the merged rows and
// start offsets each order replays, checked against per-row value counts of the sources.
#include "engine/columnar/merge/merged_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "engine/common/writer.h"

namespace vantrel {
namespace {

// Sources are described by the value count of each row and stored in the index kind given.
struct Source {
  ColumnIndex::Kind kind;
  std::vector<uint32_t> counts;  // values per row (0/1 for Optional, 1 for Full)
};

// Writes the index source and opens the written bytes, so Optional and Multivalued test indexes
// are the same structures a real column reads back.
ColumnIndex open_index(const ColumnIndexSource& source) {
  std::vector<uint8_t> bytes;
  VecWriter out(bytes);
  auto len = serialize_column_index(source, out);
  EXPECT_TRUE(len);
  auto index = open_column_index(SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
  EXPECT_TRUE(index) << index.error().display();
  return std::move(*index);
}

// Full ignores the counts; Optional keeps the rows whose count is nonzero; Multivalued stores
// prefix sums of the counts, so {2, 0} becomes offsets {0, 2, 2}.
ColumnIndex make_index(const Source& s) {
  const auto n = static_cast<uint32_t>(s.counts.size());
  switch (s.kind) {
    case ColumnIndex::Kind::Empty:
      return ColumnIndex::empty(n);
    case ColumnIndex::Kind::Full:
      return ColumnIndex::full();
    case ColumnIndex::Kind::Optional: {
      std::vector<RowId> rows;
      for (RowId r = 0; r < n; ++r) {
        if (s.counts[r]) rows.push_back(r);
      }
      return open_index({ColumnIndexSource::Optional{n, replay_span<RowId>(rows)}});
    }
    case ColumnIndex::Kind::Multivalued: {
      std::vector<uint64_t> offsets{0};
      for (uint32_t c : s.counts) offsets.push_back(offsets.back() + c);
      return open_index({ColumnIndexSource::Multivalued{replay_span<uint64_t>(offsets)}});
    }
  }
  return ColumnIndex::full();
}

// Replays the source once, collecting every yielded value in order.
std::vector<uint64_t> collect(const ReplaySource<uint64_t>& source) {
  std::vector<uint64_t> out;
  source([&](uint64_t v) { out.push_back(v); });
  return out;
}

using K = ColumnIndex::Kind;
using C = Cardinality;

// The row count of each source is the length of its counts list.
MergedRowOrder stack_of(const std::vector<Source>& sources) {
  std::vector<uint32_t> rows;
  for (const auto& s : sources) rows.push_back(static_cast<uint32_t>(s.counts.size()));
  return MergedRowOrder::stack(rows);
}

// All rows of every source, alive sets as given (rows not alive are left out), in the order of
// source order.
MergedRowOrder shuffled_of(const std::vector<Source>& sources,
                           const std::vector<std::optional<std::vector<bool>>>& alive) {
  // A source with an alive set gets a bit set of its alive rows; one without gets nullopt, meaning
  // all its rows survive. Addresses keep source order, so the random test shuffles them
  // afterwards.
  std::vector<RowAddress> addresses;
  std::vector<std::optional<ReadOnlyBitSet>> sets;
  for (uint32_t s = 0; s < sources.size(); ++s) {
    const auto n = static_cast<uint32_t>(sources[s].counts.size());
    if (alive[s]) {
      BitSet set = BitSet::with_max_value(n);
      for (RowId r = 0; r < n; ++r) {
        if ((*alive[s])[r]) set.insert(r);
      }
      sets.push_back(ReadOnlyBitSet::from_bitset(set));
    } else {
      sets.push_back(std::nullopt);
    }
    for (RowId r = 0; r < n; ++r) {
      if (!alive[s] || (*alive[s])[r]) addresses.push_back({s, r});
    }
  }
  return MergedRowOrder::shuffled(std::move(addresses), std::move(sets));
}

TEST(MergedIndex, CardinalityAfterMerge) {
  struct Case {
    const char* what;
    std::vector<Source> sources;
    std::vector<std::optional<std::vector<bool>>> alive;  // empty: stacked
    Cardinality expected;
  };
  // An empty alive list selects a stacked merge; otherwise there is one alive entry per source,
  // nullopt meaning no deletes.
  const std::vector<Case> cases = {
      {"no source", {}, {}, C::Full},
      {"full everywhere", {{K::Full, {1, 1}}, {K::Full, {1}}}, {}, C::Full},
      {"one source lacks it", {{K::Full, {1, 1}}, {K::Empty, {0, 0}}}, {}, C::Optional},
      {"lacking source of 0 rows", {{K::Full, {1, 1}}, {K::Empty, {}}}, {}, C::Full},
      {"one multivalued", {{K::Full, {1}}, {K::Multivalued, {1, 1}}}, {}, C::Multivalued},
      {"optional, null rows deleted",
       {{K::Optional, {1, 0, 1}}},
       {std::vector<bool>{true, false, true}},
       C::Full},
      {"optional, a null row alive",
       {{K::Optional, {1, 0, 1}}},
       {std::vector<bool>{true, true, false}},
       C::Optional},
      {"multivalued, survivors hold one value",
       {{K::Multivalued, {1, 3, 1}}},
       {std::vector<bool>{true, false, true}},
       C::Full},
      {"multivalued, an empty survivor",
       {{K::Multivalued, {0, 3, 1}}},
       {std::vector<bool>{true, false, true}},
       C::Optional},
      {"multivalued without deletes",
       {{K::Multivalued, {1, 1}}, {K::Full, {1}}},
       {std::nullopt, std::nullopt},
       C::Multivalued},
      {"no row alive does not raise it",
       {{K::Full, {1}}, {K::Multivalued, {2, 0}}},
       {std::nullopt, std::vector<bool>{false, false}},
       C::Full},
      {"empty with rows, deletes",
       {{K::Full, {1}}, {K::Empty, {0, 0}}},
       {std::nullopt, std::vector<bool>{false, true}},
       C::Optional},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ColumnIndex> indexes;
    for (const auto& s : c.sources) indexes.push_back(make_index(s));
    const MergedRowOrder order =
        c.alive.empty() ? stack_of(c.sources) : shuffled_of(c.sources, c.alive);
    // The built source must report the same cardinality as merged_cardinality, since it picks its
    // branch from that result.
    EXPECT_EQ(merged_cardinality(indexes, order), c.expected);
    EXPECT_EQ(build_merged_index(indexes, order).cardinality(), c.expected);
  }
}

TEST(MergedIndex, StackedOffsetsJoinSourceLists) {
  // Full with 2 rows, then multivalued rows of 2 and 0 values.
  const std::vector<Source> sources = {{K::Full, {1, 1}}, {K::Multivalued, {2, 0}}};
  std::vector<ColumnIndex> indexes{make_index(sources[0]), make_index(sources[1])};
  const MergedRowOrder order = stack_of(sources);
  auto merged = build_merged_index(indexes, order);
  ASSERT_EQ(merged.cardinality(), C::Multivalued);
  const auto& source = std::get<ColumnIndexSource::Multivalued>(merged.source).start_offsets;
  // Full gives 0, 1, 2; the multivalued list 0, 2, 2 loses its leading 0 and is shifted by 2.
  EXPECT_EQ(collect(source), (std::vector<uint64_t>{0, 1, 2, 4, 4}));
  // Each call walks the source indexes again, so two replays must agree.
  EXPECT_EQ(collect(source), collect(source));  // replays give the same walk
}

TEST(MergedIndex, OptionalWithoutAnyValueIsRowCountAndZeroBlocks) {
  // Two Empty sources with rows stack to Optional with no non-null row at all; the written bytes
  // are compared exactly.
  const std::vector<Source> sources = {{K::Empty, {0, 0, 0}}, {K::Empty, {0, 0}}};
  std::vector<ColumnIndex> indexes{make_index(sources[0]), make_index(sources[1])};
  std::vector<uint8_t> bytes;
  VecWriter out(bytes);
  ASSERT_TRUE(serialize_column_index(build_merged_index(indexes, stack_of(sources)), out));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x85, 0x00, 0x00}));

  std::vector<uint8_t> none;
  VecWriter none_out(none);
  // With no source the merged cardinality is Full, and the single written byte is checked.
  ASSERT_TRUE(serialize_column_index(build_merged_index({}, MergedRowOrder::stack({})), none_out));
  EXPECT_EQ(none, (std::vector<uint8_t>{0x00}));
}

// Random sources of every kind, merged stacked and shuffled: the merged index, written and read
// back, gives each merged row the value count of its source row, at consecutive positions.
TEST(MergedIndex, MergedRowsKeepTheirSourceValueCounts) {
  // Fixed seed, so each round's sources, alive sets and shuffle are the same on every run.
  std::mt19937 rng(0x6141);
  for (int round = 0; round < 60; ++round) {
    // Zero to three sources per round.
    std::vector<Source> sources(rng() % 4);
    for (auto& s : sources) {
      s.kind = static_cast<K>(rng() % 4);
      // About one source in twelve gets 70000 to 70099 rows; the others get fewer than 40.
      const uint32_t n = rng() % 12 == 0 ? 70000 + rng() % 100 : rng() % 40;
      for (uint32_t r = 0; r < n; ++r) {
        switch (s.kind) {
          case K::Empty:
            s.counts.push_back(0);
            break;
          case K::Full:
            s.counts.push_back(1);
            break;
          case K::Optional:
            s.counts.push_back(rng() % 3 == 0 ? 0 : 1);
            break;
          case K::Multivalued:
            s.counts.push_back(rng() % 4);
            break;
        }
      }
    }
    std::vector<ColumnIndex> indexes;
    for (const auto& s : sources) indexes.push_back(make_index(s));
    // Even rounds stack, odd rounds shuffle.
    const bool stacked = round % 2 == 0;
    // Alive sets are drawn in stacked rounds too, though only shuffled rounds use them.
    std::vector<std::optional<std::vector<bool>>> alive;
    for (const auto& s : sources) {
      if (rng() % 2) {
        alive.push_back(std::nullopt);
        continue;
      }
      std::vector<bool> a;
      for (size_t r = 0; r < s.counts.size(); ++r) a.push_back(rng() % 3 != 0);
      alive.push_back(std::move(a));
    }
    MergedRowOrder order = stacked ? stack_of(sources) : shuffled_of(sources, alive);
    std::vector<uint32_t> expected;  // value count per merged row
    if (stacked) {
      for (const auto& s : sources)
        expected.insert(expected.end(), s.counts.begin(), s.counts.end());
    } else {
      // Shuffling the addresses inside the built order leaves alive_rows as they were; the
      // expected counts follow the shuffled order.
      auto& rows = std::get<MergedRowOrder::Shuffled>(order.order).new_to_old_rows;
      std::shuffle(rows.begin(), rows.end(), rng);
      for (const RowAddress& a : rows) expected.push_back(sources[a.segment_ord].counts[a.row_id]);
    }
    SCOPED_TRACE(round);
    // The merged index goes through a write and a read, like the sources.
    ColumnIndex merged = open_index(build_merged_index(indexes, order));
    uint32_t position = 0;
    uint32_t max_count = 0;
    bool any_zero = false;
    for (RowId r = 0; r < expected.size(); ++r) {
      const PositionRange range = merged.value_range(r);
      ASSERT_EQ(range.size(), expected[r]) << "row " << r;
      if (expected[r]) {
        // Only rows holding values have their start checked; each must begin where the values of
        // all earlier rows end.
        ASSERT_EQ(range.start, position);
      }
      position += expected[r];
      max_count = std::max(max_count, expected[r]);
      any_zero |= expected[r] == 0;
    }
    // Judged by surviving rows, the cardinality is never wider than the merged rows need (a
    // source without an alive set keeps its declared one).
    const bool all_judged =
        std::all_of(alive.begin(), alive.end(), [](const auto& a) { return a.has_value(); });
    // Stacked rounds keep declared cardinalities, so only shuffled rounds with every source judged
    // by an alive set are checked.
    if (!stacked && all_judged && max_count <= 1) {
      EXPECT_NE(merged.cardinality(), C::Multivalued);
    }
    if (!stacked && all_judged && max_count == 1 && !any_zero) {
      EXPECT_EQ(merged.cardinality(), C::Full);
    }
  }
}

}  // namespace
}  // namespace vantrel
