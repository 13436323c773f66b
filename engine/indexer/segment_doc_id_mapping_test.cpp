/*
 * Checks doc id mappings built over real segments in a temporary index, with deletes injected
 * through custom alive sets and sort values supplied directly by an in-memory column. Each mapping
 * is rendered as "segment:doc" strings in new-document order, so the expected orders read directly
 * off the test data. The stacked test covers both stacked kinds, the per-segment alive bitsets and
 * old_to_new; the sorted test runs an ascending and a descending case, then a column too short for
 * its segment.
 */
#include "engine/indexer/segment_doc_id_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

using testing::TempDir;

// Sort values given in the test; the column of a segment of a sorted index.
class VectorColumn final : public ColumnValues<uint64_t> {
 public:
  explicit VectorColumn(std::vector<uint64_t> values) : values_(std::move(values)) {}
  // Uses at(), so a read past the values throws; the sorted mapping's length check is what keeps
  // the damaged case from getting here.
  uint64_t value_at(uint32_t position) const override { return values_.at(position); }
  uint64_t min_value() const override { return *std::min_element(values_.begin(), values_.end()); }
  uint64_t max_value() const override { return *std::max_element(values_.begin(), values_.end()); }
  uint32_t num_values() const override { return static_cast<uint32_t>(values_.size()); }

 private:
  std::vector<uint64_t> values_;
};

class DocIdMappingTest : public ::testing::Test {
 protected:
  // A fresh index per test in its own temporary directory; ASSERT_TRUE ends the test before any
  // segment is built when creation fails.
  void SetUp() override {
    auto index = create_index_in_dir(dir_.path(), testing::app_schema());
    ASSERT_TRUE(index);
    index_.emplace(std::move(*index));
  }

  // A segment of `n` documents, `deleted` removed through a custom alive set.
  std::shared_ptr<SegmentReader> segment(uint32_t n, std::vector<uint32_t> deleted = {}) {
    // Every document holds the same text in field 5, so only their ids and deletes tell them
    // apart.
    std::vector<VantrelDocument> docs(n);
    for (auto& d : docs) d.add_text(5, "text");
    auto built = testing::build_segment(*index_, docs);
    std::optional<AliveBitSet> alive;
    if (!deleted.empty()) {
      // Starts from a full set of n and removes each listed id; with no deletes no alive set is
      // passed, so such readers report no alive bitset, which the stacked test checks.
      BitSet set = BitSet::full(n);
      for (uint32_t d : deleted) set.remove(d);
      alive = AliveBitSet::from_bitset(set);
    }
    auto reader = open_segment_reader(built.segment, alive);
    EXPECT_TRUE(reader);
    return *reader;
  }

  TempDir dir_;
  std::optional<Index> index_;
};

// Renders each entry as "segment_ord:doc_id", for example "1:2" for document 2 of the second
// segment.
std::vector<std::string> addresses(const SegmentDocIdMapping& mapping) {
  std::vector<std::string> out;
  for (const DocAddress& a : mapping.new_doc_id_to_old_doc_addr()) {
    out.push_back(std::to_string(a.segment_ord) + ":" + std::to_string(a.doc_id));
  }
  return out;
}

TEST_F(DocIdMappingTest, StackedMappingKindsAndOrder) {
  const std::vector<std::shared_ptr<SegmentReader>> clean = {segment(2), segment(3)};
  auto stacked = stacked_doc_id_mapping(clean);
  EXPECT_EQ(stacked.mapping_type(), MappingType::Stacked);
  // Segments of 2 and 3 documents with no deletes: new ids 0 to 4 run through segment 0 then
  // segment 1.
  EXPECT_EQ(addresses(stacked), (std::vector<std::string>{"0:0", "0:1", "1:0", "1:1", "1:2"}));
  EXPECT_FALSE(stacked.alive_bitsets()[0]);

  const std::vector<std::shared_ptr<SegmentReader>> with_deletes = {segment(3, {1}), segment(2)};
  auto mapping = stacked_doc_id_mapping(with_deletes);
  EXPECT_EQ(mapping.mapping_type(), MappingType::StackedWithDeletes);
  // Document 1 of segment 0 is deleted, so 0:1 is missing and the later entries shift down by one.
  EXPECT_EQ(addresses(mapping), (std::vector<std::string>{"0:0", "0:2", "1:0", "1:1"}));
  ASSERT_TRUE(mapping.alive_bitsets()[0]);
  EXPECT_FALSE(mapping.alive_bitsets()[1]);
  // Old ids 0 and 2 of segment 0 map to new ids 0 and 1; deleted id 1 maps to none.
  const auto old_to_new = mapping.old_to_new(0, 3);
  EXPECT_EQ(old_to_new[0], 0u);
  EXPECT_FALSE(old_to_new[1]);
  EXPECT_EQ(old_to_new[2], 1u);
}

TEST_F(DocIdMappingTest, SortedMappingMergesTheSegmentsBySortValue) {
  const std::vector<std::shared_ptr<SegmentReader>> readers = {segment(4, {2}), segment(3)};
  struct Case {
    SortOrder order;
    std::vector<uint64_t> first, second;
    std::vector<std::string> expected;
  };
  // Asc trace: live values are 1, 5, 9 (docs 0, 1, 3) and 2, 5, 10; the merge takes 1, 2, then the
  // tie at 5 by ordinal (0:1 before 1:1), then 9 and 10. Desc takes 10, 9, 5 (0:1 then 1:1), 2, 1.
  const std::vector<Case> cases = {
      // Equal values go by segment ordinal; the deleted document (value 7) takes no part.
      {SortOrder::Asc, {1, 5, 7, 9}, {2, 5, 10}, {"0:0", "1:0", "0:1", "1:1", "0:3", "1:2"}},
      {SortOrder::Desc, {9, 5, 7, 1}, {10, 5, 2}, {"1:0", "0:0", "0:1", "1:1", "1:2", "0:3"}},
  };
  for (const Case& c : cases) {
    SortColumns columns = {{0, std::make_shared<VectorColumn>(c.first)},
                           {1, std::make_shared<VectorColumn>(c.second)}};
    auto mapping = sorted_doc_id_mapping(readers, columns, c.order);
    ASSERT_TRUE(mapping) << mapping.error().display();
    EXPECT_EQ(mapping->mapping_type(), MappingType::Shuffled);
    EXPECT_EQ(addresses(*mapping), c.expected);
  }
  // A column shorter than its segment is damage, not a read past its values.
  SortColumns short_column = {{0, std::make_shared<VectorColumn>(std::vector<uint64_t>{1, 2})},
                              {1, std::make_shared<VectorColumn>(std::vector<uint64_t>{1, 2, 3})}};
  auto damaged = sorted_doc_id_mapping(readers, short_column, SortOrder::Asc);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), VantrelError::Kind::DataCorrupted);
}

}  // namespace
}  // namespace vantrel
