/*
 * Checks BitSet against a std::set model under random inserts and removes, then checks the
 * read-only copy of the result. It also covers the edge cases of full sets, word masks, and stored
 * bits at or above max_value.
 */
#include "engine/common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace vantrel {
namespace {

TEST(BitSetTest, FullSets) {
  EXPECT_TRUE(bitset_full(0).words().empty());
  EXPECT_EQ(bitset_full(64).words(), std::vector<uint64_t>{~uint64_t{0}});
  // 65 ids need a second word with only bit 0 set.
  EXPECT_EQ(bitset_full(65).words(), (std::vector<uint64_t>{~uint64_t{0}, 1}));
  EXPECT_EQ(bitset_full(65).len(), 65u);
  EXPECT_EQ(bitset_full(3).words(), std::vector<uint64_t>{7});
}

TEST(BitSetTest, InsertRemoveAgainstModel) {
  std::mt19937 rng(7);
  BitSet set = BitSet::with_max_value(1000);
  std::set<uint32_t> model;
  for (int i = 0; i < 3000; ++i) {
    // The fixed seed makes the sequence repeatable; about one step in three is a remove.
    uint32_t id = rng() % 1000;
    if (rng() % 3 == 0) {
      EXPECT_EQ(set.remove(id), model.erase(id) == 1);
    } else {
      EXPECT_EQ(set.insert(id), model.insert(id).second);
    }
  }
  EXPECT_EQ(set.len(), model.size());
  for (uint32_t id = 0; id < 1000; ++id) EXPECT_EQ(set.contains(id), model.count(id) == 1);
  EXPECT_FALSE(set.contains(1000));

  ReadOnlyBitSet ro = ReadOnlyBitSet::from_bitset(set);
  EXPECT_EQ(ro.members(), std::vector<uint32_t>(model.begin(), model.end()));
  EXPECT_EQ(ro.len(), model.size());
  for (uint32_t id = 0; id < 1000; id += 7) EXPECT_EQ(ro.contains(id), model.count(id) == 1);
  auto third = std::next(model.begin(), 3);
  EXPECT_EQ(ro.nth(3), *third);
  // Asking for the n-th member past the last one gives none.
  EXPECT_EQ(ro.nth(static_cast<uint32_t>(model.size())), std::nullopt);
  set.clear();
  EXPECT_EQ(set.len(), 0u);
}

TEST(BitSetTest, IntersectWordsRecountsAndDropsIdsPastTheMask) {
  BitSet set = bitset_full(130);
  // The first mask word drops id 0 and keeps ids 1 to 63, and the second keeps only ids 64 and 66.
  // There is no third word, so ids 128 and 129 go, leaving 63 + 2 = 65 members.
  set.intersect_words(std::vector<uint64_t>{~uint64_t{0} << 1, 0x5});
  EXPECT_FALSE(set.contains(0));
  EXPECT_TRUE(set.contains(1));
  EXPECT_TRUE(set.contains(64));
  EXPECT_FALSE(set.contains(65));
  EXPECT_TRUE(set.contains(66));
  EXPECT_FALSE(set.contains(128));  // past the mask's words
  EXPECT_EQ(set.len(), 65u);
}

TEST(BitSetTest, ReadOnlyIgnoresBitsAtOrAboveMaxValue) {
  // Stored bytes with every bit set; only ids below max_value are members.
  auto bytes = SharedBytes::from_vector(std::vector<uint8_t>(16, 0xFF));
  // 16 bytes are two words, covering ids up to 127; only the 70 ids below max_value count.
  ReadOnlyBitSet ro(bytes, 70);
  EXPECT_EQ(ro.len(), 70u);
  auto members = ro.members();
  ASSERT_EQ(members.size(), 70u);
  EXPECT_EQ(members.back(), 69u);
  EXPECT_FALSE(ro.contains(70));
}

}  // namespace
}  // namespace vantrel
