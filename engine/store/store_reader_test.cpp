#include "engine/store/store_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/bitset.h"
#include "engine/common/endian.h"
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

// Every truncation and every single-byte change of small stores: an error or a value, never a
// crash or a read outside the bytes (run under the sanitizers).
TEST(StoreReader, DamageNeverCrashes) {
  std::vector<std::vector<uint8_t>> stores;
  for (auto compressor : {DocStoreCompressor::None, DocStoreCompressor::Lz4}) {
    stores.push_back(write_store(make_docs(30, 20, 7), {compressor, 48}));
    stores.push_back(write_store({"abc"}, {compressor, 16384}));
  }
  auto exercise = [](const std::vector<uint8_t>& bytes) {
    auto reader = StoreReader::open(slice_of(bytes), 2);
    if (!reader) return;
    for (uint32_t d = 0; d < 40; ++d) (void)reader->read_stored_doc_bytes(d);
    auto it = reader->iter_raw_stored_docs(std::nullopt);
    for (int i = 0; i < 100; ++i) {
      auto d = it.next();
      if (!d) break;
    }
  };
  for (const auto& store : stores) {
    for (size_t len = 0; len < store.size(); ++len) {
      exercise(std::vector<uint8_t>(store.begin(), store.begin() + len));
    }
    for (size_t i = 0; i < store.size(); ++i) {
      for (uint8_t delta : {uint8_t{1}, uint8_t{0x80}, uint8_t{0xFF}}) {
        auto damaged = store;
        damaged[i] = static_cast<uint8_t>(damaged[i] + delta);
        exercise(damaged);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
