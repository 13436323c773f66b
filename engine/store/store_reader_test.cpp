#include "engine/store/store_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/bitset.h"
#include "engine/common/endian.h"
#include "engine/common/vint.h"
#include "engine/store/store_test_support.h"

namespace vantrel {
namespace {

using namespace testing_store;

// Documents of varied sizes (empty ones included) that compress somewhat.
std::vector<std::string> make_docs(size_t count, size_t max_len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> docs;
  for (size_t i = 0; i < count; ++i) {
    size_t len = max_len == 0 ? 0 : rng() % (max_len + 1);
    if (i % 7 == 3) len = 0;
    std::string d;
    for (size_t j = 0; j < len; ++j) d.push_back(static_cast<char>('a' + (rng() % 4) + (j % 3)));
    docs.push_back(d + std::to_string(i).substr(0, len == 0 ? 0 : 1));
  }
  return docs;
}

TEST(StoreReader, RoundTripAgainstModel) {
  struct Case {
    size_t num_docs;
    size_t max_len;
    uint64_t block_size;
  };
  const std::vector<Case> cases = {
      {1, 10, 16384},     // one block, one layer
      {100, 40, 64},      // many tiny blocks, several layers
      {600, 30, 40},      // past 512 blocks: four layers
      {300, 2000, 4096},  // documents near and above the block size
      {50, 0, 16},        // only empty documents
  };
  for (const auto& c : cases) {
    const auto docs = make_docs(c.num_docs, c.max_len, static_cast<uint32_t>(c.num_docs));
    for (auto compressor : {DocStoreCompressor::None, DocStoreCompressor::Lz4}) {
      for (bool thread : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << c.num_docs << " docs, block " << c.block_size << ", "
                     << compressor_name(compressor) << (thread ? ", thread" : ", inline"));
        auto bytes = write_store(docs, {compressor, c.block_size, thread});
        auto reader = open_store(bytes, 3);
        EXPECT_EQ(reader.compressor(), compressor);
        // Backwards, so that the seek never relies on having just read the block before.
        for (size_t i = docs.size(); i-- > 0;) {
          ASSERT_EQ(doc_text(reader.read_stored_doc_bytes(static_cast<uint32_t>(i))), docs[i]);
        }
        auto missing = reader.read_stored_doc_bytes(static_cast<uint32_t>(docs.size()));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind(), VantrelError::Kind::InvalidArgument);
        EXPECT_EQ(missing.error().text(),
                  "Failed to lookup Doc #" + std::to_string(docs.size()) + ".");
        auto it = reader.iter_raw_stored_docs(std::nullopt);
        for (const auto& d : docs) {
          auto next = it.next();
          ASSERT_TRUE(next);
          ASSERT_EQ(doc_text(*next), d);
        }
        EXPECT_FALSE(it.next());
      }
    }
  }
}

TEST(StoreReader, RawIterationSkipsDeletedDocuments) {
  auto reader =
      open_store(write_store({"d0", "d1", "d2", "d3", "d4"}, {DocStoreCompressor::Lz4, 12, false}));
  BitSet alive = BitSet::with_max_value(5);
  for (uint32_t d : {0u, 2u, 4u}) alive.insert(d);
  auto collect = [&](std::optional<ReadOnlyBitSet> set) {
    std::vector<std::string> out;
    auto it = reader.iter_raw_stored_docs(std::move(set));
    while (auto d = it.next()) out.push_back(doc_text(*d));
    return out;
  };
  EXPECT_EQ(collect(ReadOnlyBitSet::from_bitset(alive)),
            (std::vector<std::string>{"d0", "d2", "d4"}));
  EXPECT_EQ(collect(std::nullopt), (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
  auto empty = open_store(write_store({}));
  EXPECT_FALSE(empty.iter_raw_stored_docs(std::nullopt).next());
}

TEST(StoreReader, EmptyStoreLookupFails) {
  for (auto compressor : {DocStoreCompressor::None, DocStoreCompressor::Lz4}) {
    auto reader = open_store(write_store({}, {compressor, 16384, false}));
    auto r = reader.read_stored_doc_bytes(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to lookup Doc #0.");
  }
}

TEST(StoreReader, CacheCountsHitsAndMisses) {
  // Block size 8: every document is a block of its own.
  auto bytes = write_store({"aaaaaaaa", "bbbbbbbb", "cccccccc"}, {DocStoreCompressor::Lz4, 8});
  struct Case {
    size_t cache_size;
    std::vector<uint32_t> lookups;
    uint64_t hits, misses;
    size_t entries;
  };
  const std::vector<Case> cases = {
      {10, {0, 0}, 1, 1, 1},         {10, {0, 1, 0, 1}, 2, 2, 2},
      {1, {0, 1, 0, 1}, 0, 4, 1},  // alternating evicts every time
      {0, {0, 0, 0}, 0, 3, 0},     // no cache
      {2, {0, 1, 2, 1, 0}, 1, 4, 2},
  };
  for (const auto& c : cases) {
    auto reader = open_store(bytes, c.cache_size);
    for (uint32_t d : c.lookups) ASSERT_TRUE(reader.read_stored_doc_bytes(d));
    auto stats = reader.cache_stats();
    EXPECT_EQ(stats.cache_hits, c.hits) << c.cache_size;
    EXPECT_EQ(stats.cache_misses, c.misses) << c.cache_size;
    EXPECT_EQ(stats.num_entries, c.entries) << c.cache_size;
  }
}

TEST(StoreReader, DocumentBytesOutliveEviction) {
  auto reader = open_store(write_store({"aaaaaaaa", "bbbbbbbb"}, {DocStoreCompressor::Lz4, 8}), 1);
  auto first = reader.read_stored_doc_bytes(0);
  ASSERT_TRUE(reader.read_stored_doc_bytes(1));  // evicts the first block
  EXPECT_EQ(doc_text(first), "aaaaaaaa");
}

TEST(StoreReader, BlockDocRange) {
  // Three documents "ab", "", "cde", then offsets 0, 2, 2 and the count 3.
  std::vector<uint8_t> block = {'a', 'b', 'c', 'd', 'e'};
  for (uint32_t o : {0u, 2u, 2u, 3u}) append_le<uint32_t>(o, block);
  auto b = SharedBytes::from_vector(block);
  using Range = std::pair<size_t, size_t>;
  EXPECT_EQ(*StoreReader::block_doc_range(b, 0), (Range{0, 2}));
  EXPECT_EQ(*StoreReader::block_doc_range(b, 1), (Range{2, 2}));
  EXPECT_EQ(*StoreReader::block_doc_range(b, 2), (Range{2, 5}));  // ends at the offset table
  auto wrong = StoreReader::block_doc_range(b, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), VantrelError::Kind::InternalError);
  EXPECT_EQ(wrong.error().text(), "Attempted to read doc from wrong block");

  struct Damaged {
    std::vector<uint8_t> bytes;
    uint32_t pos;
  };
  auto le = [](std::initializer_list<uint32_t> words, std::vector<uint8_t> prefix) {
    for (uint32_t w : words) append_le<uint32_t>(w, prefix);
    return prefix;
  };
  const std::vector<Damaged> damaged = {
      {{1, 2}, 0},                     // shorter than the count
      {le({1000}, {}), 0},             // table larger than the block
      {le({0xFFFFFFFFu}, {}), 5},      // count that overflows 32-bit sizes
      {le({0, 9, 2}, {'a', 'b'}), 0},  // offset past the table
      {le({2, 1, 2}, {'a', 'b'}), 0},  // offsets going backwards
      {le({7, 1}, {'a', 'b'}), 0},     // last document starts after the table
  };
  for (const auto& d : damaged) {
    auto r = StoreReader::block_doc_range(SharedBytes::from_vector(d.bytes), d.pos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VantrelError::Kind::DataCorrupted);
  }
}

std::vector<uint8_t> with_footer(std::vector<uint8_t> body, uint32_t version, uint64_t offset,
                                 uint8_t id) {
  append_le<uint32_t>(version, body);
  append_le<uint64_t>(offset, body);
  body.push_back(id);
  body.insert(body.end(), 15, 0);
  return body;
}

TEST(StoreReader, OpenRefusesDamagedFiles) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(27, 0),
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {with_footer({0x80}, 2, 0, 0), "actual doc store version: 2, expected: 1"},
      {with_footer({0x80}, 1, 0, 2), "unknown compressor id 2"},
      {with_footer({}, 1, 0, 0), "Reach end of buffer while reading VInt"},
      {with_footer({0x80}, 1, 5, 0), "doc store skip index offset is past the end of the file"},
      {with_footer({0x81, 0x85, 0x81}, 1, 0, 0), "doc store skip index is corrupted"},
      {with_footer({0x82, 0x83, 0x81, 0, 0, 0}, 1, 0, 0), "doc store skip index is corrupted"},
      // More layers than end offsets: reading them runs out of bytes.
      {with_footer({0xFF, 0xFF, 0xFF, 0x8F}, 1, 0, 0), "Reach end of buffer while reading VInt"},
      {with_footer({0x83, 0x81, 0x82}, 1, 0, 0), "Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) {
    auto r = StoreReader::open(slice_of(c.bytes), 1);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_EQ(StoreReader::open(slice_of(cases[0].bytes), 1).error().kind(),
            IoErrorKind::UnexpectedEof);
}

TEST(StoreReader, DamagedLz4BlocksFailTheLookup) {
  auto bytes = write_store({"hello hello hello hello"}, {DocStoreCompressor::Lz4, 16384});
  struct Case {
    uint32_t stated_len;
    std::string text;
  };
  const uint32_t real_len = read_le<uint32_t>(bytes.data());
  const std::vector<Case> cases = {
      {real_len + 1, "doc store block not completely decompressed, data corruption"},
      // A length no LZ4 block of this size can reach is refused before any allocation.
      {0xFFFFFFF0u, "lz4 block states a length its data cannot decode to"},
      {real_len - 1, "lz4 block is malformed"},
  };
  for (const auto& c : cases) {
    auto damaged = bytes;
    write_le<uint32_t>(c.stated_len, damaged.data());
    auto reader = open_store(damaged, 4);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed block is not cached
      auto r = reader.read_stored_doc_bytes(0);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), VantrelError::Kind::Io);
      EXPECT_EQ(r.error().io_error().display(), c.text);
      EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::InvalidData);
    }
    EXPECT_EQ(reader.cache_stats().cache_misses, 2u);
    EXPECT_EQ(reader.cache_stats().num_entries, 0u);
  }
}

TEST(StoreReader, RawIterationReportsBlockErrorsPerDocument) {
  // Two blocks of two documents; the first block is damaged.
  auto bytes = write_store({"aaaa", "bbbbbbbb", "cccc", "dddd"}, {DocStoreCompressor::Lz4, 16});
  write_le<uint32_t>(read_le<uint32_t>(bytes.data()) + 1, bytes.data());
  auto reader = open_store(bytes, 1);
  auto it = reader.iter_raw_stored_docs(std::nullopt);
  std::vector<std::string> seen;
  while (auto d = it.next()) seen.push_back(doc_text(*d));
  const std::string err = "<error: An IO error occurred: 'error when reading block in doc store'>";
  EXPECT_EQ(seen, (std::vector<std::string>{err, err, "cccc", "dddd"}));
}

// A store as written, with what its lookups answer and where its blocks lie.
struct WrittenStore {
  std::vector<uint8_t> bytes;
  std::vector<std::string> docs;
  std::vector<Checkpoint> blocks;
  uint64_t data_len = 0;  // the data area [0, data_len) holds the compressed blocks
};

WrittenStore written(const std::vector<std::string>& docs, StoreOptions options) {
  WrittenStore w{write_store(docs, options), docs, {}, 0};
  auto reader = open_store(w.bytes);
  w.blocks = layer0(reader);
  w.data_len = reader.data_area_len();
  return w;
}

// Walks a store to its end; true when some item was an error. The sticky error must agree.
bool walk(const StoreReader& reader, std::vector<std::optional<std::string>>& items) {
  auto it = reader.iter_raw_stored_docs(std::nullopt);
  bool failed = false;
  while (auto d = it.next()) {
    if (!*d) failed = true;
    items.push_back(*d ? std::optional<std::string>((*d)->as_string_view()) : std::nullopt);
    if (items.size() > 100000) break;
  }
  EXPECT_EQ(it.error().has_value(), failed);
  return failed;
}

// The documents the finest skip-index layer counts; a layer that breaks off counts as none.
std::optional<uint32_t> layer0_end(const StoreReader& reader) {
  auto cursor = reader.checkpoints();
  uint32_t end = 0;
  while (auto c = cursor.next()) end = c->doc_end;
  if (cursor.corrupted()) return std::nullopt;
  return end;
}

// What a damaged store may answer. Each lookup is an error or some bytes; a complete walk (no
// error item) yields exactly the documents its checkpoints count. When the damage lies in the
// data area, every document outside the damaged block is read as written, by lookup and walk.
void check_damaged(const WrittenStore& store, const std::vector<uint8_t>& damaged,
                   std::optional<size_t> changed) {
  auto reader = StoreReader::open(slice_of(damaged), 2);
  if (!reader) return;
  std::optional<size_t> damaged_block;
  if (changed && *changed < store.data_len) {
    for (size_t b = 0; b < store.blocks.size(); ++b) {
      if (*changed >= store.blocks[b].byte_start && *changed < store.blocks[b].byte_end) {
        damaged_block = b;
      }
    }
  }
  auto untouched = [&](uint32_t doc) {
    return damaged_block && (doc < store.blocks[*damaged_block].doc_start ||
                             doc >= store.blocks[*damaged_block].doc_end);
  };
  for (uint32_t d = 0; d < store.docs.size() + 3; ++d) {
    auto r = reader->read_stored_doc_bytes(d);
    if (!untouched(d)) continue;
    if (d < store.docs.size()) {
      EXPECT_EQ(doc_text(r), store.docs[d]) << "doc " << d << ", byte " << *changed;
    } else {
      EXPECT_FALSE(r) << "doc " << d << ", byte " << *changed;
    }
  }
  std::vector<std::optional<std::string>> items;
  const bool failed = walk(*reader, items);
  if (!failed) {
    EXPECT_EQ(std::optional<uint32_t>(static_cast<uint32_t>(items.size())), layer0_end(*reader));
  }
  if (damaged_block) {
    ASSERT_EQ(items.size(), store.docs.size()) << "byte " << *changed;
    for (uint32_t d = 0; d < items.size(); ++d) {
      if (untouched(d)) {
        EXPECT_EQ(items[d], store.docs[d]) << "doc " << d << ", byte " << *changed;
      }
    }
  }
}

// Every truncation and every single-byte change of small stores: an error or an answer that
// passes the checks above, never a crash or a read outside the bytes (run under the sanitizers).
TEST(StoreReader, DamagedStoresGiveErrorsOrCheckedAnswers) {
  std::vector<WrittenStore> stores;
  for (auto compressor : {DocStoreCompressor::None, DocStoreCompressor::Lz4}) {
    stores.push_back(written(make_docs(30, 20, 7), {compressor, 48}));
    stores.push_back(written({"abc"}, {compressor, 16384}));
  }
  for (const auto& store : stores) {
    ASSERT_GT(store.blocks.size(), 0u);
    for (size_t len = 0; len < store.bytes.size(); ++len) {
      check_damaged(store, std::vector<uint8_t>(store.bytes.begin(), store.bytes.begin() + len),
                    std::nullopt);
    }
    for (size_t i = 0; i < store.bytes.size(); ++i) {
      for (uint8_t delta : {uint8_t{1}, uint8_t{0x80}, uint8_t{0xFF}}) {
        auto damaged = store.bytes;
        damaged[i] = static_cast<uint8_t>(damaged[i] + delta);
        check_damaged(store, damaged, i);
      }
    }
  }
}

// The walk a store merge copies from: a skip index whose finest layer breaks off after its first
// checkpoint block must not pass for a store of 8 documents.
TEST(StoreReader, RawIterationReportsADamagedSkipIndex) {
  std::vector<std::string> docs;
  for (int i = 0; i < 20; ++i) docs.push_back("doc-" + std::to_string(100 + i));
  auto bytes = write_store(docs, {DocStoreCompressor::None, 8});  // one block per document
  auto reader = open_store(bytes);
  ASSERT_EQ(layer0(reader).size(), 20u);

  // Find the finest layer (the last one) and the second checkpoint block in it.
  const size_t footer = bytes.size() - DocStoreFooter::kSizeInBytes;
  const size_t skip_start = static_cast<size_t>(read_le<uint64_t>(bytes.data() + footer + 4));
  std::span<const uint8_t> cursor(bytes.data() + skip_start, footer - skip_start);
  const uint64_t num_layers = *read_vint(cursor);
  std::vector<uint64_t> ends;
  for (uint64_t i = 0; i < num_layers; ++i) ends.push_back(*read_vint(cursor));
  ASSERT_GE(ends.size(), 2u);
  const size_t layers_start = footer - cursor.size();
  std::span<const uint8_t> finest(bytes.data() + layers_start + ends[ends.size() - 2],
                                  bytes.data() + layers_start + ends.back());
  std::vector<Checkpoint> first_block;
  ASSERT_TRUE(decode_checkpoint_block(finest, first_block));
  ASSERT_EQ(first_block.size(), 8u);
  const size_t second_block = static_cast<size_t>(finest.data() - bytes.data());
  bytes[second_block] = 0xFF;  // a count of 127 checkpoints that the layer cannot hold

  auto damaged = open_store(bytes);
  auto lookup = damaged.read_stored_doc_bytes(15);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().display(), "An IO error occurred: 'doc store skip index is corrupted'");

  auto it = damaged.iter_raw_stored_docs(std::nullopt);
  auto first = it.next();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().display(), "An IO error occurred: 'doc store skip index is corrupted'");
  EXPECT_FALSE(it.next());
  ASSERT_TRUE(it.error());
  EXPECT_EQ(it.error()->display(), "An IO error occurred: 'doc store skip index is corrupted'");
}

TEST(StoreReader, RawIterationChecksBlockCountsAgainstCheckpoints) {
  // Two uncompressed blocks of two documents; the first block's count word says 1.
  auto bytes = write_store({"aaaa", "bbbbbbbb", "cccc", "dddd"}, {DocStoreCompressor::None, 16});
  auto reader = open_store(bytes);
  const auto blocks = layer0(reader);
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].doc_end, 2u);
  write_le<uint32_t>(1, bytes.data() + blocks[0].byte_end - 4);

  std::vector<std::optional<std::string>> items;
  EXPECT_TRUE(walk(open_store(bytes), items));
  EXPECT_EQ(items,
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "cccc", "dddd"}));
}

}  // namespace
}  // namespace vantrel
