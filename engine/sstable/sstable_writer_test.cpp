#include "engine/sstable/sstable_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/endian.h"
#include "engine/sstable/sstable_test_support.h"

namespace vantrel {
namespace {

using namespace testing_sstable;
using Bytes = std::vector<uint8_t>;

Bytes le64(uint64_t v) {
  Bytes out;
  append_le<uint64_t>(v, out);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SSTableWriter, EmptyTableGoldenBytes) {
  const Bytes expected = concat({{0, 0, 0, 0}, le64(0), le64(4), le64(0), {3, 0, 0, 0}});
  EXPECT_EQ(write_void_table({}), expected);
  EXPECT_EQ(expected.size(), 32u);
}

TEST(SSTableWriter, OneKeyGoldenBytes) {
  const Bytes expected =
      concat({{3, 0, 0, 0, 0, 0x10, 0x61}, {0, 0, 0, 0}, le64(0), le64(11), le64(1), {3, 0, 0, 0}});
  EXPECT_EQ(write_void_table({"a"}), expected);
  EXPECT_EQ(expected.size(), 39u);
}

// The payload of the first block (value section then key section), for raw blocks.
Bytes first_payload(const Bytes& table) {
  const uint32_t word = read_le<uint32_t>(table.data());
  EXPECT_EQ(table[4], 0) << "block is compressed";
  return Bytes(table.begin() + 5, table.begin() + 5 + (word - 1));
}

TEST(SSTableWriter, KeyHeaders) {
  struct Case {
    std::vector<std::string> keys;
    Bytes payload;
  };
  const std::string p16(16, 'p');
  const std::string s16(16, 's');
  const std::vector<Case> cases = {
      {{"abc", "abd"}, {0x30, 'a', 'b', 'c', 0x12, 'd'}},
      {{"", "a"}, {0x00, 0x10, 'a'}},  // the empty key as the very first key
      // 16 shared bytes: long header 0x01, LEB128 keep 16, LEB128 add 1.
      {{p16 + "a", p16 + "b"},
       concat({{0x01, 0x00, 0x11}, Bytes(p16.begin(), p16.end()), {'a', 0x01, 0x10, 0x01, 'b'}})},
      // A suffix of 16 bytes.
      {{s16}, concat({{0x01, 0x00, 0x10}, Bytes(s16.begin(), s16.end())})},
  };
  for (const auto& c : cases) EXPECT_EQ(first_payload(write_void_table(c.keys)), c.payload);
}

TEST(SSTableWriter, RangeValueSection) {
  auto table = write_range_table({{"a", {0, 10}}, {"b", {10, 25}}, {"c", {25, 25}}});
  const Bytes payload = first_payload(table);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 5), (Bytes{0x04, 0x00, 0x0A, 0x0F, 0x00}));
}

TEST(SSTableWriter, BlocksAreCutAfterFourThousandKeyBytes) {
  // Keys of 100 bytes sharing nothing with their predecessor take 103 bytes; the 39th key takes
  // the key section to 4017 bytes and closes the block.
  std::vector<std::string> keys;
  for (int i = 0; i < 80; ++i)
    keys.push_back(std::string(1, static_cast<char>('!' + i)) + std::string(99, 'k'));
  auto table = write_void_table(keys);
  auto dict = SSTableDictionary<VoidSSTable>::open(table_slice(table));
  ASSERT_TRUE(dict);
  auto second = dict->index().block_address(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first_ordinal, 39u);
  // The first key of a later block is stored whole: header 0x01, keep 0, add 100.
  const size_t block1 = static_cast<size_t>(second->byte_range.start);
  ASSERT_EQ(table[block1 + 4], 1);  // 4017 bytes of 'k'-runs compress
  auto first = dict->index().block_address(0);
  EXPECT_EQ(first->byte_range.start, 0u);
  EXPECT_EQ(first->byte_range.end, second->byte_range.start);
}

TEST(SSTableWriter, FirstKeyOfLaterBlockHasNoSharedPrefix) {
  std::mt19937 rng(3);
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) {
    std::string k = "shared-prefix-" + std::to_string(1000 + i);
    for (int j = 0; j < 90; ++j) k.push_back(static_cast<char>('a' + rng() % 26));
    keys.push_back(k);
  }
  auto table = write_void_table(keys);
  auto dict = SSTableDictionary<VoidSSTable>::open(table_slice(table));
  auto second = dict->index().block_address(1);
  ASSERT_TRUE(second);
  // Decode the second block on its own: its first entry must carry the whole key.
  auto bytes = SharedBytes::copy_of(std::span<const uint8_t>(table).subspan(
      second->byte_range.start, second->byte_range.end - second->byte_range.start));
  SSTableEntryReader<VoidValueReader> entries(bytes);
  ASSERT_TRUE(entries.advance());
  EXPECT_EQ(entries.common_prefix_len(), 0u);
  auto suffix = entries.suffix();
  EXPECT_EQ(std::string(suffix.begin(), suffix.end()), keys[second->first_ordinal]);
}

TEST(SSTableWriter, CompressionOnlyAboveThresholdAndOnlyWhenShorter) {
  // One key of length L gives a payload of L + 4 (header 0x01, 0x00, two LEB128 bytes).
  std::mt19937 rng(1);
  std::string random;
  for (int i = 0; i < 2045; ++i) random.push_back(static_cast<char>(rng()));
  struct Case {
    std::string key;
    uint8_t flag;
    uint32_t word;  // 0: do not check
  };
  const std::vector<Case> cases = {
      {std::string(2044, 'z'), 0, 2049},  // 2048 bytes: never tried
      {std::string(2045, 'z'), 1, 0},     // 2049 bytes: compressed
      {random, 0, 2050},                  // 2049 bytes that do not shrink: raw
  };
  for (const auto& c : cases) {
    auto table = write_void_table({c.key});
    EXPECT_EQ(table[4], c.flag);
    if (c.word) {
      EXPECT_EQ(read_le<uint32_t>(table.data()), c.word);
    }
    auto dict = SSTableDictionary<VoidSSTable>::open(table_slice(table));
    auto stream = dict->stream().into_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->advance());
    EXPECT_EQ(std::string(stream->key().begin(), stream->key().end()), c.key);
    EXPECT_FALSE(stream->advance());
    EXPECT_FALSE(stream->error());
  }
}

TEST(SSTableWriter, CallerOrderViolationsStopTheProgram) {
  struct Case {
    std::vector<std::string> keys;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"b", "a"}, "Keys should be increasing. ([98] > [97])"},
      {{"ab", "ab"}, "Keys should be increasing. ([97, 98] > [97, 98])"},
      {{"abc", "ab"}, "Keys should be increasing. ([97, 98, 99] > [97, 98])"},
      {{"a", ""}, "Keys should be increasing. ([97] > [])"},
      {{"", ""}, "Keys should be increasing. ([] > [])"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    VecWriter target(out);
    SSTableWriter<VoidSSTable> writer(target);
    try {
      for (const auto& k : c.keys) (void)writer.insert(k);
      ADD_FAILURE() << "no panic for " << c.text;
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), c.text);
    }
  }
  // Across a block boundary the separator check catches it.
  std::vector<uint8_t> out;
  VecWriter target(out);
  SSTableWriter<VoidSSTable> writer(target);
  ASSERT_TRUE(writer.insert(std::string(4001, 'm')));
  EXPECT_THROW((void)writer.insert("a"), Panic);
}

TEST(SSTableWriter, NonContiguousRangesStopTheProgram) {
  std::vector<uint8_t> out;
  VecWriter target(out);
  SSTableWriter<RangeSSTable> writer(target);
  ASSERT_TRUE(writer.insert("a", ByteRange{0, 10}));
  try {
    (void)writer.insert("b", ByteRange{11, 20});
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()), "assertion `left == right` failed\n  left: 10\n right: 11");
  }
}

TEST(SSTableWriter, TargetErrorIsReturned) {
  struct FailingWrite final : Write {
    using Write::write_all;
    IoResult<void> write_all(std::span<const uint8_t>) override {
      return IoFail(IoError::custom(IoErrorKind::Other, "target full"));
    }
    IoResult<void> flush() override { return {}; }
  } target;
  SSTableWriter<VoidSSTable> writer(target);
  ASSERT_TRUE(writer.insert("a"));
  auto r = writer.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "target full");
}

}  // namespace
}  // namespace vantrel
