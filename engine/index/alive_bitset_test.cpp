/*
 * Unit tests for `AliveBitSet`: a round trip through deletes-file bytes, bounds and word lengths
 * that disagree, rejected file lengths, and intersection of equal and unequal sets. `deletes_file`
 * builds the file bytes by hand so a test can give a bound that does not match its words.
 */
#include "engine/index/alive_bitset.h"

#include <gtest/gtest.h>

#include "engine/common/endian.h"

namespace vantrel {
namespace {

// Writes the u32 bound and then each word little-endian, the layout `open` expects.
SharedBytes deletes_file(uint32_t max_value, std::vector<uint64_t> words) {
  std::vector<uint8_t> bytes;
  append_le<uint32_t>(max_value, bytes);
  for (uint64_t w : words) append_le<uint64_t>(w, bytes);
  return SharedBytes::from_vector(std::move(bytes));
}

TEST(AliveBitSetTest, RoundTripsThroughTheDeletesFile) {
  BitSet set = BitSet::full(130);
  set.remove(0);
  set.remove(64);
  set.remove(129);
  AliveBitSet alive = AliveBitSet::from_bitset(set);
  // 130 documents minus the 3 removed leaves 127.
  EXPECT_EQ(alive.num_alive_docs(), 127u);
  auto reopened = AliveBitSet::open(SharedBytes::from_vector(alive.serialize()));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->max_value(), 130u);
  EXPECT_EQ(reopened->num_alive_docs(), 127u);
  for (uint32_t d = 0; d < 130; ++d) EXPECT_EQ(reopened->is_alive(d), set.contains(d)) << d;
  // The read-only view reports the same 127 members.
  EXPECT_EQ(reopened->as_read_only_bitset().len(), 127u);
}

TEST(AliveBitSetTest, FourByteFileHasNoWordsAndEveryDocumentDeleted) {
  // A 4-byte file passes both length checks because an empty word area is a multiple of 8.
  auto alive = AliveBitSet::open(deletes_file(10, {}));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->num_alive_docs(), 0u);
  for (uint32_t d : {0u, 7u, 9u, 10u, 1000u}) EXPECT_FALSE(alive->is_alive(d)) << d;
  EXPECT_EQ(alive->as_read_only_bitset().len(), 0u);
}

TEST(AliveBitSetTest, DocumentsPastTheWordsOrTheCountAreDeleted) {
  // max_value claims 200 documents but one word covers 64: documents 64.. are deleted.
  auto alive = AliveBitSet::open(deletes_file(200, {~uint64_t{0}}));
  ASSERT_TRUE(alive);
  // All 64 bits of the single word count even though the bound claims 200 documents.
  EXPECT_EQ(alive->num_alive_docs(), 64u);
  EXPECT_TRUE(alive->is_alive(63));
  EXPECT_FALSE(alive->is_alive(64));
  EXPECT_FALSE(alive->is_alive(199));
  EXPECT_EQ(alive->as_read_only_bitset().len(), 64u);
}

TEST(AliveBitSetTest, BitsAtOrAboveMaxValueAreNotCounted) {
  // With bound 3 there are no full words, so only bits 0..2 of the first word are counted under
  // mask 0b111.
  auto alive = AliveBitSet::open(deletes_file(3, {~uint64_t{0}, ~uint64_t{0}}));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->num_alive_docs(), 3u);
  EXPECT_TRUE(alive->is_alive(2));
  EXPECT_FALSE(alive->is_alive(3));
  EXPECT_FALSE(alive->is_alive(100));
}

TEST(AliveBitSetTest, MalformedFilesAreDataCorrupted) {
  // Lengths 0, 1 and 3 lack the bound. Lengths 5, 11 and 13 leave word areas of 1, 7 and 9 bytes,
  // which are not multiples of 8.
  for (size_t len : {0u, 1u, 3u, 5u, 11u, 13u}) {
    std::vector<uint8_t> bytes(len, 0xFF);
    auto alive = AliveBitSet::open(SharedBytes::from_vector(bytes));
    ASSERT_FALSE(alive) << len;
    EXPECT_EQ(alive.error().kind(), VantrelError::Kind::DataCorrupted) << len;
  }
}

TEST(AliveBitSetTest, IntersectionKeepsDocumentsAliveInBoth) {
  BitSet a = BitSet::full(100);
  BitSet b = BitSet::full(100);
  a.remove(3);
  b.remove(4);
  b.remove(99);
  AliveBitSet both = AliveBitSet::from_bitset(a).intersect(AliveBitSet::from_bitset(b));
  // Documents 3, 4 and 99 are dropped from 100, leaving 97.
  EXPECT_EQ(both.num_alive_docs(), 97u);
  EXPECT_FALSE(both.is_alive(3));
  EXPECT_FALSE(both.is_alive(4));
  EXPECT_FALSE(both.is_alive(99));
  EXPECT_TRUE(both.is_alive(5));
}

TEST(AliveBitSetTest, UnequalSetsAreAndedOverTheirSharedWords) {
  AliveBitSet small = AliveBitSet::from_bitset(BitSet::full(64));
  AliveBitSet large = AliveBitSet::from_bitset(BitSet::full(200));
  // Both orders must agree, since the intersection takes the shorter words and the smaller bound
  // either way.
  for (const AliveBitSet& r : {small.intersect(large), large.intersect(small)}) {
    EXPECT_EQ(r.num_alive_docs(), 64u);
    EXPECT_TRUE(r.is_alive(63));
    EXPECT_FALSE(r.is_alive(64));
    EXPECT_FALSE(r.is_alive(150));
  }
}

}  // namespace
}  // namespace vantrel
