/*
 * Builds small stores in memory, merges them through merge_stores into a new in-memory store, and
 * reads the result back. Every document is 40 bytes and named after its segment and index, so the
 * expected lists can be rebuilt with stacked_docs or by hand. blocks_stacked_at tells a stacked
 * segment from a copied one by looking for the old compressed blocks, byte for byte, in the new
 * data area. The parameterised tests run with the merged writer both inline and on a dedicated
 * thread.
 */
#include "engine/store/store_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/store/store_test_support.h"

namespace vantrel {
namespace {

using namespace testing_store;

// 40-byte documents in 128-byte blocks: 3 documents per block (3 × 48 > 128 cuts the block).
// The merged store uses blocks of 6 documents, so copied documents never pass for stacked blocks.
constexpr uint64_t kBlockSize = 128;
constexpr uint64_t kMergedBlockSize = 256;

std::string doc_of(int segment, int i) {
  std::string d = "seg" + std::to_string(segment) + "-doc" + std::to_string(i) + "-";
  // Pads each document with one letter per segment ('a' for 0, 'b' for 1) up to exactly 40 bytes.
  d.resize(40, static_cast<char>('a' + segment));
  return d;
}

struct Segment {
  std::vector<std::string> docs;
  std::vector<uint8_t> bytes;  // the store file
  std::optional<BitSet> alive;
};

// deleted lists ids removed from a full alive set; when it is empty, alive stays unset and the
// segment counts as having no deletes.
Segment make_segment(int ord, int num_docs, DocStoreCompressor compressor,
                     std::vector<uint32_t> deleted = {}) {
  Segment s;
  for (int i = 0; i < num_docs; ++i) s.docs.push_back(doc_of(ord, i));
  s.bytes = write_store(s.docs, {compressor, kBlockSize, false});
  if (!deleted.empty()) {
    s.alive = BitSet::full(static_cast<uint32_t>(num_docs));
    for (uint32_t d : deleted) s.alive->remove(d);
  }
  return s;
}

StoreMergeSource source_of(const Segment& s) {
  StoreMergeSource source;
  source.store_file = slice_of(s.bytes);
  source.max_doc = static_cast<uint32_t>(s.docs.size());
  // num_docs counts only live documents, which is what merge_stores compares with max_doc.
  source.num_docs = s.alive ? s.alive->len() : source.max_doc;
  if (s.alive) source.alive = ReadOnlyBitSet::from_bitset(*s.alive);
  return source;
}

struct Merged {
  Result<void> result;
  std::vector<uint8_t> bytes;
};

// Merges into a fresh in-memory file; close runs only after a successful merge, and the written
// bytes are returned either way.
Merged merge(const std::vector<Segment>& segments, DocStoreCompressor compressor,
             bool dedicated_thread,
             std::optional<std::vector<StoreDocAddress>> shuffled = std::nullopt) {
  std::vector<StoreMergeSource> sources;
  for (const Segment& s : segments) sources.push_back(source_of(s));
  auto file = std::make_shared<MemFile>();
  auto writer = StoreWriter::open(writer_for(file), compressor, kMergedBlockSize, dedicated_thread);
  if (!writer) panic("open failed");
  std::optional<std::span<const StoreDocAddress>> order;
  if (shuffled) order = std::span<const StoreDocAddress>(*shuffled);
  Merged merged{merge_stores(sources, *writer, order), {}};
  if (merged.result) {
    auto closed = std::move(*writer).close();
    if (!closed) merged.result = Error(VantrelError::io(closed.error()));
  }
  merged.bytes = file->bytes;
  return merged;
}

// The live documents of the segments, concatenated.
std::vector<std::string> stacked_docs(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const Segment& s : segments) {
    for (size_t d = 0; d < s.docs.size(); ++d) {
      // Keeps the documents the alive set still holds, or all of them when there is no alive set.
      if (!s.alive || s.alive->contains(static_cast<uint32_t>(d))) out.push_back(s.docs[d]);
    }
  }
  return out;
}

std::vector<std::string> read_all(const std::vector<uint8_t>& bytes) {
  auto reader = open_store(bytes);
  std::vector<std::string> out;
  auto docs = reader.iter_raw_stored_docs(std::nullopt);
  while (auto item = docs.next()) out.push_back(doc_text(*item));
  return out;
}

// Whether the old store's compressed blocks appear, byte for byte and as whole blocks, in the
// new store starting at new document `first_doc`.
bool blocks_stacked_at(const Segment& old, const std::vector<uint8_t>& merged, uint32_t first_doc) {
  auto old_reader = open_store(old.bytes);
  auto new_reader = open_store(merged);
  auto old_data = old_reader.data_area_bytes();
  auto new_data = new_reader.data_area_bytes();
  const auto new_checkpoints = layer0(new_reader);
  // The stacked blocks must begin with a new checkpoint that starts exactly at first_doc.
  auto start = std::find_if(new_checkpoints.begin(), new_checkpoints.end(),
                            [&](const Checkpoint& c) { return c.doc_start == first_doc; });
  if (start == new_checkpoints.end()) return false;
  for (const Checkpoint& c : layer0(old_reader)) {
    if (start == new_checkpoints.end()) return false;
    // Copied documents sit in merged blocks of 6 documents rather than the old 3, so they fail
    // this check or the byte comparison.
    if (start->doc_end - start->doc_start != c.doc_end - c.doc_start) return false;
    auto a = old_data->span().subspan(c.byte_start, c.byte_end - c.byte_start);
    auto b = new_data->span().subspan(start->byte_start, start->byte_end - start->byte_start);
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
    ++start;
  }
  return true;
}

class StoreMergeModes : public ::testing::TestWithParam<bool> {};

TEST_P(StoreMergeModes, StackedOrderStacksOnlyLargeCleanStoresOfTheSameCompressor) {
  constexpr auto Lz4 = DocStoreCompressor::Lz4;
  constexpr auto None = DocStoreCompressor::None;
  struct Case {
    std::string name;
    std::vector<Segment> segments;
    std::vector<bool> stacked;  // per segment
  };
  // 18 documents make 6 blocks, 15 make 5.
  const std::vector<Case> cases = {
      {"two stores of 6 blocks", {make_segment(0, 18, Lz4), make_segment(1, 21, Lz4)}, {1, 1}},
      {"6 blocks stacked, 5 copied", {make_segment(0, 18, Lz4), make_segment(1, 15, Lz4)}, {1, 0}},
      {"copied, then stacked after a short block",
       {make_segment(0, 4, Lz4), make_segment(1, 18, Lz4)},
       {0, 1}},
      {"one deleted document", {make_segment(0, 30, Lz4, {7}), make_segment(1, 18, Lz4)}, {0, 1}},
      {"other compressor", {make_segment(0, 60, None), make_segment(1, 18, Lz4)}, {0, 1}},
      {"empty segment", {make_segment(0, 0, Lz4), make_segment(1, 18, Lz4)}, {0, 1}},
      {"all deleted but one", {make_segment(0, 6, Lz4, {0, 1, 2, 4, 5})}, {0}},
  };
  // In "all deleted but one", only doc 3 is left, and the alive set alone rules out stacking; "one
  // deleted document" has 10 blocks and is still copied.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer is always Lz4, so the None store in "other compressor" is copied.
    Merged merged = merge(c.segments, Lz4, GetParam());
    ASSERT_TRUE(merged.result) << merged.result.error().display();
    EXPECT_EQ(read_all(merged.bytes), stacked_docs(c.segments));
    // first_doc adds up the live documents of the earlier segments, which gives the new id where
    // each segment begins.
    uint32_t first_doc = 0;
    for (size_t s = 0; s < c.segments.size(); ++s) {
      const Segment& seg = c.segments[s];
      // An empty segment has no blocks to look for.
      if (seg.docs.empty()) continue;
      EXPECT_EQ(blocks_stacked_at(seg, merged.bytes, first_doc), c.stacked[s]) << "segment " << s;
      first_doc += static_cast<uint32_t>(stacked_docs({seg}).size());
    }
  }
}

TEST_P(StoreMergeModes, DeletedDocumentIsDroppedAndFollowingOnesMoveDown) {
  std::vector<Segment> segments = {make_segment(0, 5, DocStoreCompressor::Lz4, {2})};
  Merged merged = merge(segments, DocStoreCompressor::Lz4, GetParam());
  ASSERT_TRUE(merged.result);
  auto reader = open_store(merged.bytes);
  // Doc 2 is deleted, so new docs 2 and 3 are old docs 3 and 4, and only 4 documents remain.
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(1)), doc_of(0, 1));
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(2)), doc_of(0, 3));
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(3)), doc_of(0, 4));
  EXPECT_FALSE(reader.read_stored_doc_bytes(4));
}

TEST_P(StoreMergeModes, ShuffledOrderFollowsTheMapping) {
  std::vector<Segment> segments = {make_segment(0, 20, DocStoreCompressor::Lz4, {3, 4}),
                                   make_segment(1, 7, DocStoreCompressor::None)};
  // Interleave the live documents, each segment's in increasing id.
  std::vector<StoreDocAddress> order;
  std::vector<std::string> expected;
  // Each round gives segment 0 three ids, deleted ones included, then one document of segment 1,
  // so the order begins (0,0), (0,1), (0,2), (1,0), (0,5), (1,1), (0,6).
  uint32_t a = 0, b = 0;
  while (a < 20 || b < 7) {
    for (int k = 0; k < 3 && a < 20; ++k, ++a) {
      // Deleted ids 3 and 4 still use up slots of their round, because continue still runs ++k,
      // ++a.
      if (a == 3 || a == 4) continue;
      order.push_back({0, a});
      expected.push_back(doc_of(0, static_cast<int>(a)));
    }
    if (b < 7) {
      order.push_back({1, b});
      expected.push_back(doc_of(1, static_cast<int>(b++)));
    }
  }
  // A shuffled order never stacks, so segment 1's uncompressed documents are recompressed with
  // Lz4.
  Merged merged = merge(segments, DocStoreCompressor::Lz4, GetParam(), order);
  ASSERT_TRUE(merged.result) << merged.result.error().display();
  EXPECT_EQ(read_all(merged.bytes), expected);
}

TEST_P(StoreMergeModes, ShuffledOrderAskingForAMissingDocumentFails) {
  std::vector<Segment> segments = {make_segment(0, 4, DocStoreCompressor::Lz4)};
  // Five addresses for a segment of four documents: the fifth finds the segment's iterator
  // exhausted.
  std::vector<StoreDocAddress> order = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}};
  Merged merged = merge(segments, DocStoreCompressor::Lz4, GetParam(), order);
  ASSERT_FALSE(merged.result);
  EXPECT_EQ(merged.result.error().kind(), VantrelError::Kind::DataCorrupted);
  EXPECT_NE(merged.result.error().display().find(
                "unexpected missing document in docstore on merge, doc address DocAddress { "
                "segment_ord: 0, doc_id: 4 }"),
            std::string::npos)
      << merged.result.error().display();
}

INSTANTIATE_TEST_SUITE_P(InlineAndThread, StoreMergeModes, ::testing::Bool());

// A store holding fewer documents than its segment claims must not shift the next segment's
// documents onto wrong ids; extra documents past max_doc are not copied.
TEST(StoreMerge, StoreThatDisagreesWithItsSegmentCountIsCaught) {
  // 18 documents make 6 blocks, so only holds_exactly, which seeks doc 18 for max_doc 19, sends
  // this store to copying, where the 19th document is missing.
  Segment short_store = make_segment(0, 18, DocStoreCompressor::Lz4);
  short_store.docs.push_back("not in the store");  // max_doc 19, store holds 18
  Merged merged = merge({short_store, make_segment(1, 3, DocStoreCompressor::Lz4)},
                        DocStoreCompressor::Lz4, false);
  ASSERT_FALSE(merged.result);
  EXPECT_EQ(merged.result.error().kind(), VantrelError::Kind::DataCorrupted);
  EXPECT_NE(merged.result.error().display().find("DocAddress { segment_ord: 0, doc_id: 18 }"),
            std::string::npos);

  Segment long_store = make_segment(0, 5, DocStoreCompressor::Lz4);
  // With max_doc 4 over a store of 5, copying stops after 4, so "seg0-doc4" must not appear and
  // segment 1 starts at new doc 4.
  long_store.docs.pop_back();  // max_doc 4, store holds 5
  Segment next = make_segment(1, 2, DocStoreCompressor::Lz4);
  Merged extra = merge({long_store, next}, DocStoreCompressor::Lz4, false);
  ASSERT_TRUE(extra.result);
  EXPECT_EQ(read_all(extra.bytes), stacked_docs({long_store, next}));
}

TEST(StoreMerge, DamagedStoreGivesAnError) {
  // The deleted doc 1 forces the copying path, which has to read the damaged first block.
  Segment damaged = make_segment(0, 30, DocStoreCompressor::Lz4, {1});
  // Break the first compressed block: its documents cannot be read back.
  for (size_t i = 0; i < 8; ++i) damaged.bytes[i] ^= 0xFF;
  Merged merged = merge({damaged}, DocStoreCompressor::Lz4, false);
  EXPECT_FALSE(merged.result);

  Segment cut = make_segment(0, 30, DocStoreCompressor::Lz4);
  // Ten bytes are too short for a store footer, so opening the reader fails before anything is
  // copied.
  cut.bytes.resize(10);
  EXPECT_FALSE(merge({cut}, DocStoreCompressor::Lz4, false).result);
}

// merge_stores checks the compressor before stacking; calling stack directly with a None store on
// an Lz4 writer panics.
TEST(StoreMerge, StackingAStoreOfAnotherCompressorIsABug) {
  auto other = open_store(write_store({"a"}, {DocStoreCompressor::None, kBlockSize, false}));
  auto file = std::make_shared<MemFile>();
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::Lz4, kBlockSize, false);
  ASSERT_TRUE(writer);
  EXPECT_THROW((void)writer->stack(other), Panic);
}

}  // namespace
}  // namespace vantrel
