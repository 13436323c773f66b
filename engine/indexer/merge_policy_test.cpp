/*
 * Checks `LogMergePolicy` and `NoMergePolicy` against a table of segment lists and their expected
 * merges, then checks each policy's debug text. `candidates_of` builds real `SegmentMeta`s from
 * plain `Seg` sizes and translates the returned segment ids back into indexes into the input list.
 * The expected lists therefore also pin down the order within a candidate: largest `max_doc`
 * first, with equal sizes in input order. Each case is named in the failure message, so a failing
 * row shows which one broke.
 */
#include "engine/indexer/merge_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// A segment as the cases write it: its `max_doc` and how many of those documents are deleted.
struct Seg {
  uint32_t max_doc;
  uint32_t deleted = 0;
};

// Candidates as lists of indexes into the given segments.
std::vector<std::vector<size_t>> candidates_of(const MergePolicy& policy,
                                               const std::vector<Seg>& segs) {
  // The metas come from a fresh inventory, so each case starts with no segments tracked.
  auto inventory = SegmentInventory::create();
  std::vector<SegmentMeta> metas;
  for (const Seg& s : segs) {
    std::optional<DeleteMeta> deletes;
    // Delete information is attached only when there are deletes, so a `Seg` with `deleted == 0`
    // has no `DeleteMeta` at all.
    if (s.deleted > 0) deletes = DeleteMeta{s.deleted, 1};
    metas.push_back(
        track_segment_meta(inventory, SegmentId::generate_random(), s.max_doc, deletes, false));
  }
  std::vector<std::vector<size_t>> out;
  for (const MergeCandidate& c : policy.merge_candidates(metas)) {
    // Every candidate the policy returns must name at least one segment.
    EXPECT_FALSE(c.segment_ids.empty());
    std::vector<size_t> indexes;
    for (const SegmentId& id : c.segment_ids) {
      // Ids are matched back by a linear search; each id comes from `generate_random`, so each one
      // matches a single index.
      for (size_t i = 0; i < metas.size(); ++i) {
        if (metas[i].id() == id) indexes.push_back(i);
      }
    }
    out.push_back(indexes);
  }
  return out;
}

std::vector<Seg> repeat(size_t n, Seg seg) { return std::vector<Seg>(n, seg); }

TEST(MergePolicyTest, CandidatesAndDebugTexts) {
  LogMergePolicy defaults;
  LogMergePolicy small_levels;  // every size counts, levels are tight
  small_levels.min_num_segments = 3;
  small_levels.min_layer_size = 1;
  LogMergePolicy eager_deletes;
  eager_deletes.del_docs_ratio_before_merge = 0.25f;
  LogMergePolicy pairs;
  pairs.min_num_segments = 2;
  pairs.min_layer_size = 1;
  LogMergePolicy bounded;  // the limit is taken as a u32: 500
  bounded.max_docs_before_merge = (size_t{1} << 32) + 500;
  bounded.min_num_segments = 2;
  NoMergePolicy none;

  using Candidates = std::vector<std::vector<size_t>>;
  struct Case {
    std::string name;
    const MergePolicy* policy;
    std::vector<Seg> segments;
    Candidates expected;
  };
  // Under `defaults`, every size up to 10,000 counts as 10,000, so these eight share one level and
  // meet `min_num_segments`.
  std::vector<Seg> eight = repeat(8, {100});
  std::vector<Seg> big_and_small = {{1'000'000}, {700'000}, {100'000}};
  // Sorted, this is 1,000,000 (index 1), 1,000,000 (index 5) and 700,000 (index 3), which form one
  // level of only three. The seven 100s come next, then index 0 at 50, and all eight fall on
  // log2(10,000), so they form one full level.
  std::vector<Seg> mixed = {{50},  {1'000'000}, {100}, {700'000}, {100}, {1'000'000},
                            {100}, {100},       {100}, {100},     {100}};
  // In "live limit taken as u32", only indexes 1 and 2 have at most 500 live documents; 600 before
  // 400 by max_doc gives {1, 2}. "ratio above the bound" has 30/100 = 0.3 > 0.25, so index 0 is
  // proposed alone in its level.
  const std::vector<Case> cases = {
      {"empty", &defaults, {}, {}},
      {"all above the live limit", &defaults, repeat(9, {10'000'001}), {}},
      {"seven small", &defaults, repeat(7, {100}), {}},
      {"eight small", &defaults, eight, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      // Sorted largest first, stable among equal sizes; the small ones form one level.
      {"mixed sizes", &defaults, mixed, {{2, 4, 6, 7, 8, 9, 10, 0}}},
      // A level of 1,000,000 and 700,000 (log sizes 19.93 and 19.42), then 100,000 (16.61).
      {"levels by log size", &pairs, big_and_small, {{0, 1}}},
      {"two levels",
       &small_levels,
       {{1'000'000}, {700'000}, {600'000}, {100'000}, {90'000}, {80'000}},
       {{0, 1, 2}, {3, 4, 5}}},
      // Live documents decide the level but max_doc the order: 1,000,000 with 950,000 deleted
      // comes first and starts the level at log2(50,000); 95,000 live joins although larger.
      {"live count above the key joins",
       &small_levels,
       {{95'000}, {1'000'000, 950'000}, {90'000}},
       {{1, 0, 2}}},
      {"ratio 1.0 never triggers", &defaults, {{100, 100}}, {}},
      {"ratio above the bound", &eager_deletes, {{100, 30}, {100'000}}, {{0}}},
      {"ratio at the bound", &eager_deletes, {{100, 25}}, {}},
      {"empty segment has ratio 0", &eager_deletes, {{0, 5}}, {}},
      {"live limit taken as u32", &bounded, {{600}, {600, 200}, {400}}, {{1, 2}}},
      {"no merge", &none, eight, {}},
  };
  // Cases run in order and a failure does not stop the loop, so every mismatching row is reported.
  for (const Case& c : cases) {
    EXPECT_EQ(candidates_of(*c.policy, c.segments), c.expected) << c.name;
  }

  struct Text {
    const MergePolicy* policy;
    std::string text;
  };
  LogMergePolicy custom;
  custom.min_num_segments = 3;
  custom.max_docs_before_merge = 42;
  custom.min_layer_size = 7;
  custom.level_log_size = 2.0;
  custom.del_docs_ratio_before_merge = 0.3f;
  // 0.3f prints as "0.3" because the shortest round-trip digits are used, and 2.0 prints as "2.0"
  // because ".0" is added when no decimal point appears.
  for (const Text& t : std::vector<Text>{
           {&defaults,
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }"},
           {&custom,
            "LogMergePolicy { min_num_segments: 3, max_docs_before_merge: 42, min_layer_size: 7, "
            "level_log_size: 2.0, del_docs_ratio_before_merge: 0.3 }"},
           {&none, "NoMergePolicy"}}) {
    EXPECT_EQ(t.policy->fmt_debug(), t.text);
  }
}

}  // namespace
}  // namespace vantrel
