/*
 * Checks the bytes and block layout StoreWriter produces by writing stores into in-memory files
 * and reading them back through the store reader and the store_test_support helpers. Golden-byte
 * tests pin the 28-byte footer and the skip-index encoding. The other tests trace the rule that
 * cuts a block, the layered skip index, trailing empty documents, in-place serialisation with
 * rollback, the stored-document encoding, stacking another store and an inline write failure. The
 * parameterised suites run their cases both inline and with the dedicated compressor thread, and
 * both modes must give the same results.
 */
#include "engine/store/store_writer.h"

#include <gtest/gtest.h>

#include "engine/common/endian.h"
#include "engine/common/vint.h"
#include "engine/schema/stored_document.h"
#include "engine/store/index/skip_index.h"
#include "engine/store/store_test_support.h"

namespace vantrel {
namespace {

using namespace testing_store;

// Builds the 28-byte trailer that ends every file written here: the word {1,0,0,0}, the skip
// index's start offset as a little-endian u64, a byte that is 0 for DocStoreCompressor::None and 1
// for Lz4 in these tests, and 15 zero bytes (4 + 8 + 1 + 15 = 28).
std::vector<uint8_t> footer(uint64_t offset, uint8_t id) {
  std::vector<uint8_t> out = {1, 0, 0, 0};
  append_le<uint64_t>(offset, out);
  out.push_back(id);
  out.insert(out.end(), 15, 0);
  return out;
}

class StoreWriterModes : public ::testing::TestWithParam<bool> {};

// With no documents there is no data area, so the skip index starts at offset 0 and is the single
// byte 0x80, a VInt 0 for zero layers; 1 byte plus the 28 footer bytes gives 29.
TEST_P(StoreWriterModes, EmptyStoreIsSkipIndexByteAndFooter) {
  auto file = std::make_shared<MemFile>();
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::Lz4, 16384, GetParam());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(std::move(*writer).close());
  std::vector<uint8_t> expected = {0x80};
  auto f = footer(0, 1);
  expected.insert(expected.end(), f.begin(), f.end());
  EXPECT_EQ(file->bytes, expected);
  EXPECT_EQ(file->bytes.size(), 29u);
  EXPECT_TRUE(file->terminated);
}

TEST_P(StoreWriterModes, OneDocumentGoldenBytes) {
  auto bytes = write_store({"abc"}, {DocStoreCompressor::None, 16384, GetParam()});
  // Uncompressed, the data area is the raw document, a u32 start offset 0 for it and a u32 1, so 3
  // + 4 + 4 = 11 bytes and the skip index starts at 11. Its 0x81 is a count of one layer, 0x85 is
  // that layer's end 5 bytes on, and the 5 bytes that follow are the layer.
  std::vector<uint8_t> expected = {0x61, 0x62, 0x63, 0,    0,    0,    0,
                                   1,    0,    0,    0,                        // data area
                                   0x81, 0x85, 0x81, 0x80, 0x80, 0x81, 0x8B};  // skip index
  auto f = footer(11, 0);
  expected.insert(expected.end(), f.begin(), f.end());
  EXPECT_EQ(bytes, expected);
  // 11 data bytes, 7 skip-index bytes and 28 footer bytes make 46.
  EXPECT_EQ(bytes.size(), 46u);
}

INSTANTIATE_TEST_SUITE_P(InlineAndThread, StoreWriterModes, ::testing::Bool());

TEST(StoreWriter, BlockIsCutOnceSizePlusEightPerDocExceedsBlockSize) {
  // 16 documents: 16000 + 128 fits; the 17th gives 17000 + 136 > 16384.
  std::vector<std::string> docs(40, std::string(1000, 'x'));
  // Three checkpoints ending at 17, 34 and 40 mean blocks of 17, 17 and 6 documents under the
  // size-plus-eight rule.
  auto reader = open_store(write_store(docs, {DocStoreCompressor::None, 16384, false}));
  auto checkpoints = layer0(reader);
  ASSERT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints[0].doc_start, 0u);
  EXPECT_EQ(checkpoints[0].doc_end, 17u);
  EXPECT_EQ(checkpoints[1].doc_end, 34u);
  EXPECT_EQ(checkpoints[2].doc_end, 40u);
  // A block exactly at the limit is not cut: 2 docs of 92 bytes give 184 + 16 = 200, and the
  // third, which crosses it, still lands in the same block.
  auto exact = open_store(write_store({std::string(92, 'a'), std::string(92, 'b'), "c"},
                                      {DocStoreCompressor::None, 200, false}));
  auto exact_checkpoints = layer0(exact);
  ASSERT_EQ(exact_checkpoints.size(), 1u);
  EXPECT_EQ(exact_checkpoints[0].doc_end, 3u);
}

TEST(StoreWriter, LargeDocumentEndsItsBlock) {
  const std::string big(5000, 'B');
  struct Case {
    std::vector<std::string> docs;
    std::vector<uint32_t> block_ends;
  };
  const std::vector<Case> cases = {
      {{big, "a", "b"}, {1, 3}},       // alone in an empty block: sent at once
      {{"a", "b", big, "c"}, {3, 4}},  // after others: ends their block
  };
  for (const auto& c : cases) {
    // At 1024 bytes a 5000-byte document is over the limit by itself (5000 + 8 > 1024), so its
    // block is cut right after it; Lz4 must still give back every document unchanged.
    auto reader = open_store(write_store(c.docs, {DocStoreCompressor::Lz4, 1024, false}));
    std::vector<uint32_t> ends;
    for (const auto& cp : layer0(reader)) ends.push_back(cp.doc_end);
    EXPECT_EQ(ends, c.block_ends);
    for (uint32_t i = 0; i < c.docs.size(); ++i) {
      EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(i)), c.docs[i]);
    }
  }
}

// Each document of 64 bytes fills a block of size 64, so the block count is the doc count.
std::vector<std::vector<Checkpoint>> decode_layers(const std::vector<uint8_t>& bytes) {
  // The footer is the last 28 bytes, and its u64 skip-index offset sits 4 bytes into it; the skip
  // index runs from that offset up to the footer.
  const uint64_t offset = read_le<uint64_t>(bytes.data() + bytes.size() - 28 + 4);
  auto area = SharedBytes::copy_of(
      std::span<const uint8_t>(bytes).subspan(offset, bytes.size() - 28 - offset));
  std::span<const uint8_t> cursor = area.span();
  // A VInt layer count comes first, then one VInt end offset per layer, measured from the first
  // layer byte, then the layers back to back.
  auto num_layers = read_vint(cursor);
  std::vector<uint64_t> ends;
  for (uint64_t i = 0; i < *num_layers; ++i) ends.push_back(*read_vint(cursor));
  std::vector<std::vector<Checkpoint>> layers;
  std::span<const uint8_t> layer_bytes = cursor;
  uint64_t start = 0;
  for (uint64_t end : ends) {
    std::span<const uint8_t> layer = layer_bytes.subspan(start, end - start);
    std::vector<Checkpoint> all;
    while (!layer.empty()) {
      std::vector<Checkpoint> block;
      EXPECT_TRUE(decode_checkpoint_block(layer, block));
      // Only the number of checkpoints in each decoded block is kept, placed in the doc_start
      // field, which block_sizes_per_layer reads back.
      all.push_back(Checkpoint{static_cast<uint32_t>(block.size()), 0, 0, 0});  // block sizes
    }
    layers.push_back(all);
    start = end;
  }
  return layers;
}

std::vector<std::vector<uint32_t>> block_sizes_per_layer(size_t num_blocks) {
  std::vector<std::string> docs(num_blocks, std::string(64, 'd'));
  // Block size 64 with 64-byte documents gives 64 + 8 > 64, which cuts the block after every
  // document.
  auto layers = decode_layers(write_store(docs, {DocStoreCompressor::None, 64, false}));
  std::vector<std::vector<uint32_t>> out;
  for (const auto& layer : layers) {
    std::vector<uint32_t> sizes;
    for (const auto& b : layer) sizes.push_back(b.doc_start);
    out.push_back(sizes);
  }
  return out;  // top layer first
}

TEST(StoreWriter, SkipIndexLayers) {
  using Layers = std::vector<std::vector<uint32_t>>;
  // Each layer packs its checkpoints into blocks of at most 8, and a layer with 8 or more
  // checkpoints gets a layer above it with one checkpoint per block. For 65 blocks, 65 bottom
  // checkpoints make blocks {8 x 8, 1}; those 9 blocks give 9 checkpoints, packed as {8, 1}; those
  // 2 blocks give the top layer {2}.
  EXPECT_EQ(block_sizes_per_layer(1), (Layers{{1}}));
  EXPECT_EQ(block_sizes_per_layer(7), (Layers{{7}}));
  EXPECT_EQ(block_sizes_per_layer(8), (Layers{{1}, {8}}));
  EXPECT_EQ(block_sizes_per_layer(9), (Layers{{2}, {8, 1}}));
  EXPECT_EQ(block_sizes_per_layer(64), (Layers{{1}, {8}, {8, 8, 8, 8, 8, 8, 8, 8}}));
  EXPECT_EQ(block_sizes_per_layer(65), (Layers{{2}, {8, 1}, {8, 8, 8, 8, 8, 8, 8, 8, 1}}));
}

TEST(StoreWriter, TrailingEmptyDocumentsAreKept) {
  // The first document fills its block; the empty ones after it form a block with no bytes
  // before the offset table, which must still reach the file at close.
  struct Case {
    std::vector<std::string> docs;
    uint64_t block_size;
  };
  // At block size 64 the 100-byte document cuts its block at once (100 + 8 > 64), so the two empty
  // documents start a new block. The other cases hold only empty documents, or end on one.
  const std::vector<Case> cases = {
      {{std::string(100, 'a'), "", ""}, 64},
      {{"", "", ""}, 16384},
      {{"x", ""}, 16384},
  };
  for (bool thread : {false, true}) {
    for (const auto& c : cases) {
      auto reader =
          open_store(write_store(c.docs, {DocStoreCompressor::Lz4, c.block_size, thread}));
      for (uint32_t i = 0; i < c.docs.size(); ++i) {
        EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(i)), c.docs[i]) << i;
      }
      // Reading the id equal to the document count must fail: the store holds exactly these
      // documents.
      EXPECT_FALSE(reader.read_stored_doc_bytes(c.docs.size()));
    }
  }
}

TEST(StoreWriter, StoreWithSerialisesInPlaceAndRollsBackOnError) {
  auto file = std::make_shared<MemFile>();
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::None, 16384, false);
  ASSERT_TRUE(writer);
  // store_with hands the serializer the current block itself, so the bytes are appended in place.
  ASSERT_TRUE(writer->store_with([](std::vector<uint8_t>& out) -> IoResult<void> {
    out.insert(out.end(), {'o', 'n', 'e'});
    return {};
  }));
  // This serializer has already appended "bad" when it fails. store_with cuts the block back and
  // drops the start offset it pushed, so no id is used and "two" below gets id 1.
  auto failed = writer->store_with([](std::vector<uint8_t>& out) -> IoResult<void> {
    out.insert(out.end(), {'b', 'a', 'd'});
    return IoFail(IoError::custom(IoErrorKind::Other, "serialise failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "serialise failed");
  ASSERT_TRUE(writer->store_bytes(as_bytes("two")));
  ASSERT_TRUE(std::move(*writer).close());
  auto reader = open_store(file->bytes);
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(0)), "one");
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(1)), "two");
  EXPECT_FALSE(reader.read_stored_doc_bytes(2));
}

TEST(StoreWriter, StoreDocumentWritesOnlyStoredValuesInTheStoredEncoding) {
  const SchemaPtr schema = stored_fields_schema();
  VantrelDocument full;
  full.add_text(kTitle, "Lease.docx");
  full.add_text(kBody, "not stored");
  full.add_field_value(kSize, OwnedValue::u64(4096));
  full.add_field_value(kTitle, OwnedValue::pre_tok_str({"pre tokenized", {Token{}, Token{}}}));
  VantrelDocument kept;  // what a reader decodes: document order, pre-tokenized text as text
  kept.add_text(kTitle, "Lease.docx");
  kept.add_field_value(kSize, OwnedValue::u64(4096));
  kept.add_text(kTitle, "pre tokenized");
  VantrelDocument body_only;
  body_only.add_text(kBody, "nothing stored");
  struct Case {
    VantrelDocument doc;
    VantrelDocument decoded;
  };
  const std::vector<Case> cases = {
      {full, kept},
      {body_only, VantrelDocument()},
      {VantrelDocument(), VantrelDocument()},
  };
  auto file = std::make_shared<MemFile>();
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::Lz4, 16384, false);
  ASSERT_TRUE(writer);
  // The three documents take ids 0 to 2 and the raw bytes take id 3, all in one block at this
  // size.
  for (const auto& c : cases) ASSERT_TRUE(writer->store_document(c.doc, *schema));
  // Raw bytes and serialised documents share the block and the id sequence.
  ASSERT_TRUE(writer->store_bytes(as_bytes("raw")));
  ASSERT_TRUE(std::move(*writer).close());

  auto reader = open_store(file->bytes);
  ASSERT_EQ(layer0(reader).size(), 1u);
  for (uint32_t i = 0; i < cases.size(); ++i) {
    auto bytes = reader.read_stored_doc_bytes(i);
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto decoded = deserialize_stored_document(bytes->span());
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(*decoded, cases[i].decoded) << i;
  }
  // No stored value: only the count, VInt 0.
  EXPECT_EQ(reader.read_stored_doc_bytes(1)->to_vector(), std::vector<uint8_t>{0x80});
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(3)), "raw");
}

class StoreStacking : public ::testing::TestWithParam<bool> {};

TEST_P(StoreStacking, StackedDocumentsFollowWithShiftedRanges) {
  std::vector<std::string> first, other;
  for (int i = 0; i < 25; ++i) first.push_back("first-" + std::to_string(i));
  // Each of these documents is 41 bytes. At block size 128 two of them fit (82 + 16 = 98), and the
  // third cuts the block (123 + 24 = 147 > 128), giving blocks of 3, 3, 3 and 1 documents.
  for (int i = 0; i < 10; ++i) other.push_back(std::string(40, 'o') + std::to_string(i));
  auto other_bytes = write_store(other, {DocStoreCompressor::Lz4, 128, false});
  auto other_reader = open_store(other_bytes, 1);
  const auto other_checkpoints = layer0(other_reader);
  ASSERT_GT(other_checkpoints.size(), 1u);

  auto file = std::make_shared<MemFile>();
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::Lz4, 16384, GetParam());
  ASSERT_TRUE(writer);
  for (const auto& d : first) ASSERT_TRUE(writer->store_bytes(as_bytes(d)));
  // The 25 buffered documents become their own block before the other store's blocks are appended
  // behind them.
  ASSERT_TRUE(writer->stack(other_reader));
  // "after" starts a new block behind the stacked ones, which is the second of the two extra
  // checkpoints.
  ASSERT_TRUE(writer->store_bytes(as_bytes("after")));
  ASSERT_TRUE(std::move(*writer).close());

  auto reader = open_store(file->bytes);
  for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(i)), first[i]);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(25 + i)), other[i]);
  }
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(35)), "after");
  const auto checkpoints = layer0(reader);
  // The partial block of the 25 documents, then the other store's blocks moved by its length.
  ASSERT_EQ(checkpoints.size(), other_checkpoints.size() + 2);
  EXPECT_EQ(checkpoints[0].doc_end, 25u);
  // The stacked blocks sit right after the first block, so their byte offsets move by its end
  // offset and their document ids move by 25.
  const uint64_t shift = checkpoints[0].byte_end;
  for (size_t i = 0; i < other_checkpoints.size(); ++i) {
    EXPECT_EQ(checkpoints[i + 1].doc_start, other_checkpoints[i].doc_start + 25);
    EXPECT_EQ(checkpoints[i + 1].doc_end, other_checkpoints[i].doc_end + 25);
    EXPECT_EQ(checkpoints[i + 1].byte_start, other_checkpoints[i].byte_start + shift);
    EXPECT_EQ(checkpoints[i + 1].byte_end, other_checkpoints[i].byte_end + shift);
  }
}

TEST_P(StoreStacking, StackingAnEmptyStoreAddsNothing) {
  // A store with no documents adds no blocks and no ids, so "b" must still get id 1.
  auto empty_reader = open_store(write_store({}, {DocStoreCompressor::Lz4, 128, false}));
  auto file = std::make_shared<MemFile>();
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::Lz4, 16384, GetParam());
  ASSERT_TRUE(writer->store_bytes(as_bytes("a")));
  ASSERT_TRUE(writer->stack(empty_reader));
  ASSERT_TRUE(writer->store_bytes(as_bytes("b")));
  ASSERT_TRUE(std::move(*writer).close());
  auto reader = open_store(file->bytes);
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(0)), "a");
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(1)), "b");
  EXPECT_FALSE(reader.read_stored_doc_bytes(2));
}

INSTANTIATE_TEST_SUITE_P(InlineAndThread, StoreStacking, ::testing::Bool());

TEST(StoreWriter, WriteErrorIsReturnedInline) {
  auto file = std::make_shared<MemFile>();
  file->on_write = [](int) -> IoResult<void> {
    return IoFail(IoError::custom(IoErrorKind::Other, "disk full"));
  };
  // Block size 16 makes the 20-byte document cut its block at once (20 + 8 > 16). Inline, that
  // block's write happens inside store_bytes, so the error is returned by that call.
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::None, 16, false);
  ASSERT_TRUE(writer);
  auto r = writer->store_bytes(as_bytes(std::string(20, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "disk full");
  // After the failed write, close fails too, and the file is never terminated.
  EXPECT_FALSE(std::move(*writer).close());
  EXPECT_FALSE(file->terminated);
}

}  // namespace
}  // namespace vantrel
