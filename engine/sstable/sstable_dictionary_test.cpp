/*
 * Checks the sstable dictionary against simple models and against damaged bytes. Tables are
 * written with the test support helpers, opened through SSTableDictionary::open over a table
 * slice, and read through range(...).into_stream() or stream().into_stream(). collect turns a
 * stream into key and ordinal entries, which are compared with what model_range computes directly
 * from the sorted key list. Other tests reach lower: the block reader on raw length words, the
 * range value reader on a value section, and tables assembled byte by byte to hit each corruption
 * check. The damage tests require either an error that stays once seen, or answers that still pass
 * the reader's ordering and bound checks.
 */
#include "engine/sstable/sstable_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "engine/common/endian.h"
#include "engine/sstable/sstable_test_support.h"

namespace vantrel {
namespace {

using namespace testing_sstable;
using Bytes = std::vector<uint8_t>;

// Returns count distinct keys in ascending order: std::set keeps them sorted, and std::string
// compares characters as unsigned bytes, which matches byte order. Stems share prefixes, and the
// extra characters include 0xFF and an embedded NUL. About one key in fifty gains up to 299
// trailing 'q's, giving a long key. The loop ends only once the set holds count keys, so count
// must stay within what these stems can form.
std::vector<std::string> random_keys(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<std::string> keys;
  const std::vector<std::string> stems = {"", "alpha", "alphabet", "beta", "z\xff\xff"};
  while (keys.size() < count) {
    std::string k = stems[rng() % stems.size()];
    const size_t extra = rng() % 12;
    for (size_t i = 0; i < extra; ++i) k.push_back(static_cast<char>("abcxyz\xff\x00"[rng() % 8]));
    if (rng() % 50 == 0) k += std::string(rng() % 300, 'q');
    keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

// Reference answer for a range query: every key inside both bounds, paired with its position in
// keys, which is its term ordinal. An unbounded side is neither Included nor Excluded, so neither
// of its checks applies.
std::vector<Entry> model_range(const std::vector<std::string>& keys, const Bound& lower,
                               const Bound& upper) {
  std::vector<Entry> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string lo(lower.key.begin(), lower.key.end());
    const std::string hi(upper.key.begin(), upper.key.end());
    if (lower.kind == BoundKind::Included && keys[i] < lo) continue;
    if (lower.kind == BoundKind::Excluded && keys[i] <= lo) continue;
    if (upper.kind == BoundKind::Included && keys[i] > hi) continue;
    if (upper.kind == BoundKind::Excluded && keys[i] >= hi) continue;
    out.push_back({keys[i], i});
  }
  return out;
}

// Maps 0 to unbounded, 1 to inclusive and 2 to exclusive, so rng() % 3 picks each kind.
Bound make_bound(int kind, const std::string& key) {
  if (kind == 0) return Bound::unbounded();
  return kind == 1 ? Bound::included(key) : Bound::excluded(key);
}

TEST(SSTableDictionary, RoundTripAgainstModel) {
  // 0, 1 and 2+ blocks; 20000 keys make well over 128 blocks, so two address store blocks.
  for (size_t count : {size_t{0}, size_t{1}, size_t{50}, size_t{700}, size_t{20000}}) {
    SCOPED_TRACE(count);
    const auto keys = random_keys(count, static_cast<uint32_t>(count) + 1);
    std::vector<std::pair<std::string, ByteRange>> entries;
    uint64_t offset = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Values are ranges laid end to end with lengths i % 7, so every seventh one is empty: for i
      // = 0..3 they are [0,0), [0,1), [1,3), [3,6).
      entries.push_back({keys[i], {offset, offset + i % 7}});
      offset += i % 7;
    }
    auto dict = SSTableDictionary<RangeSSTable>::open(table_slice(write_range_table(entries)));
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->num_terms(), count);
    // A full scan must give every key in order, with ordinals 0, 1, 2, ... and the stored value,
    // then stop without an error.
    auto all = dict->stream().into_stream();
    ASSERT_TRUE(all);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(all->advance());
      ASSERT_EQ(std::string(all->key().begin(), all->key().end()), keys[i]);
      ASSERT_EQ(all->term_ordinal(), i);
      ASSERT_EQ(all->value(), entries[i].second);
    }
    EXPECT_FALSE(all->advance());
    EXPECT_FALSE(all->error());

    std::mt19937 rng(9);
    for (int q = 0; q < 60; ++q) {
      // When keys exist, half the bounds are stored keys and so hit exact matches; the rest are
      // fresh random keys that usually fall between stored keys.
      auto pick = [&]() -> std::string {
        if (!keys.empty() && rng() % 2) return keys[rng() % keys.size()];
        return random_keys(1, rng())[0];
      };
      const Bound lower = make_bound(rng() % 3, pick());
      const Bound upper = make_bound(rng() % 3, pick());
      auto stream = dict->range(lower, upper).into_stream();
      ASSERT_TRUE(stream) << stream.error().display();
      ASSERT_EQ(collect(*stream), model_range(keys, lower, upper)) << q;
      EXPECT_FALSE(stream->error());
    }

    // Ordinal lookup agrees with the block addresses.
    for (uint64_t ord = 0; ord < count; ord += 97) {
      const uint64_t block = dict->index().locate_ordinal(ord);
      auto address = dict->index().block_address(block);
      ASSERT_TRUE(address);
      EXPECT_LE(address->first_ordinal, ord);
      auto next = dict->index().block_address(block + 1);
      // A single-block index returns its one address for every id, so block + 1 gives the same
      // block again. Comparing start offsets skips the upper check in that case, and `next` is
      // empty past the last block of a multi-block index.
      if (next && next->byte_range.start > address->byte_range.start) {
        EXPECT_GT(next->first_ordinal, ord);
      }
    }
  }
}

TEST(SSTableDictionary, BoundsInsideAndAtBlockEdges) {
  std::vector<std::string> keys;
  // Each key is 49 bytes, so 300 of them spread over several blocks and block 1 exists.
  for (int i = 0; i < 300; ++i) keys.push_back(fmt::format("key{:05}-{}", i, std::string(40, 'x')));
  auto dict = SSTableDictionary<VoidSSTable>::open(table_slice(write_void_table(keys)));
  ASSERT_TRUE(dict);
  auto second = dict->index().block_address(1);
  ASSERT_TRUE(second);
  // Bounds on block 1's first key land exactly on a block edge.
  const auto& first_of_block1 = keys[second->first_ordinal];
  struct Case {
    Bound lower, upper;
  };
  const std::vector<Case> cases = {
      {Bound::included(keys[10]), Bound::excluded(keys[12])},  // starts at the key, its ordinal
      {Bound::excluded(keys[10]), Bound::included(keys[12])},  // starts one later
      {Bound::unbounded(), Bound::excluded(first_of_block1)},  // ends before a block's first key
      {Bound::included(first_of_block1), Bound::unbounded()},
      {Bound::included("zzz"), Bound::unbounded()},  // past every key: nothing
      {Bound::unbounded(), Bound::excluded("")},
  };
  for (const auto& c : cases) {
    auto stream = dict->range(c.lower, c.upper).into_stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(collect(*stream), model_range(keys, c.lower, c.upper));
  }
}

TEST(SSTableDictionary, EmptyTableOpensAndStreamsNothing) {
  auto dict = SSTableDictionary<VoidSSTable>::open(table_slice(write_void_table({})));
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->num_terms(), 0u);
  auto stream = dict->range(Bound::included("a"), Bound::unbounded()).into_stream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->advance());
  EXPECT_FALSE(stream->error());
}

TEST(SSTableDictionary, OpenRefusesDamagedTables) {
  auto good = write_void_table({"a"});
  struct Case {
    Bytes bytes;
    std::string text;
    IoErrorKind kind;
  };
  auto with_version = good;
  // The last four bytes hold the version; 4 is outside the accepted 2 and 3.
  write_le<uint32_t>(4, with_version.data() + with_version.size() - 4);
  auto offset_past = good;
  // The eight bytes starting 20 from the end hold the index offset; 1000 lies past this small
  // table.
  write_le<uint64_t>(1000, offset_past.data() + offset_past.size() - 20);
  // A 4001-byte key followed by a second key is used so that the index holds a transducer, which
  // serialize writes only for two or more blocks.
  auto bad_fst = write_void_table({std::string(4001, 'a'), "b"});
  // Overwrite the transducer's first bytes.
  const uint64_t index_offset = read_le<uint64_t>(bad_fst.data() + bad_fst.size() - 20);
  std::fill_n(bad_fst.begin() + index_offset, 8, 0xEE);
  // Nineteen zero bytes are too short for the footer. A bad version is reported with kind Other;
  // every other damage is reported as InvalidData with the same message.
  const std::vector<Case> cases = {
      {Bytes(19, 0), "SSTable corruption", IoErrorKind::InvalidData},
      {with_version, "Unsuported sstable version, expected one of [2, 3], found 4",
       IoErrorKind::Other},
      {offset_past, "SSTable corruption", IoErrorKind::InvalidData},
      {bad_fst, "SSTable corruption", IoErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    auto dict = SSTableDictionary<VoidSSTable>::open(table_slice(c.bytes));
    ASSERT_FALSE(dict) << c.text;
    EXPECT_EQ(dict.error().display(), c.text);
    EXPECT_EQ(dict.error().kind(), c.kind);
  }
}

TEST(SSTableBlockReader, EndMarkersAndTruncation) {
  struct Case {
    Bytes input;
    std::optional<std::string> error;
  };
  // A zero length word, a length of one with nothing behind it, and empty input all read as no
  // block without error. A length word cut short, or content shorter than its length, is
  // UnexpectedEof.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, std::nullopt},
      {{1, 0, 0, 0}, std::nullopt},
      {{}, std::nullopt},
      {{2, 0, 0, 0}, "failed to read block content"},
      {{5, 0}, "failed to read block_len"},
      {{3, 0, 0, 0, 0, 0x10}, "failed to read block content"},
  };
  for (const auto& c : cases) {
    SSTableBlockReader reader(SharedBytes::copy_of(std::span<const uint8_t>(c.input)));
    auto r = reader.read_block();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
      EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
  }
}

TEST(SSTableValueReader, RangeValueSection) {
  RangeValueReader reader;
  const Bytes section = {0x03, 0x05, 0x0A, 0x14, 0x99};
  // load returns the bytes it consumed: four here, so the trailing 0x99 is left unread. The two
  // ranges share their middle boundary, 15.
  auto consumed = reader.load(section);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(*consumed, 4u);
  ASSERT_EQ(reader.num_values(), 2u);
  EXPECT_EQ(reader.value(0), (ByteRange{5, 15}));
  EXPECT_EQ(reader.value(1), (ByteRange{15, 35}));
  EXPECT_FALSE(reader.load(Bytes{0x05, 0x01}));  // fewer values than stated
}

// A stream that meets a damaged block reports it instead of ending quietly.
TEST(SSTableStreamer, DamagedBlockIsAStickyError) {
  std::vector<std::string> keys;
  // 7919 is not a multiple of the prime 1000003, so the 3000 keys are distinct; sorting puts them
  // in ascending order before writing.
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("term-{:06}", i * 7919 % 1000003));
  std::sort(keys.begin(), keys.end());
  auto table = write_void_table(keys);
  auto dict = SSTableDictionary<VoidSSTable>::open(table_slice(table));
  auto block1 = dict->index().block_address(1);
  ASSERT_TRUE(block1);
  struct Damage {
    std::string name;
    std::function<void(Bytes&)> apply;
  };
  // `at` is the offset of block 1's length word. The first damage zeroes six bytes starting five
  // in, past the length word and flag byte. The second sets a length far beyond the table.
  const size_t at = static_cast<size_t>(block1->byte_range.start);
  const std::vector<Damage> damages = {
      {"frame bytes", [&](Bytes& t) { std::fill_n(t.begin() + at + 5, 6, 0x00); }},
      {"length word", [&](Bytes& t) { write_le<uint32_t>(0x00FFFFFF, t.data() + at); }},
  };
  for (const auto& d : damages) {
    auto damaged = table;
    d.apply(damaged);
    auto ddict = SSTableDictionary<VoidSSTable>::open(table_slice(damaged));
    ASSERT_TRUE(ddict) << d.name;
    auto stream = ddict->stream().into_stream();
    ASSERT_TRUE(stream);
    size_t n = 0;
    while (stream->advance()) ++n;
    // Every entry of block 0 comes through before the error, and block 1's first ordinal equals
    // that count.
    EXPECT_EQ(n, block1->first_ordinal) << d.name;
    ASSERT_TRUE(stream->error()) << d.name;
    EXPECT_FALSE(stream->advance());  // sticky
    EXPECT_TRUE(stream->error());
  }
}

TEST(SSTableStreamer, EntryDamageInRawBlock) {
  // Raw blocks (flag 0) built by hand: a suffix longer than the block, a shared prefix longer
  // than the previous key, and a range block with fewer values than keys.
  struct Case {
    Bytes block_payload;
    bool range_values;
  };
  const std::vector<Case> cases = {
      {{0x50, 'a', 'b'}, false},
      {{0x10, 'a', 0x15, 'b'}, false},
      {{0x02, 0x00, 0x05, 0x10, 'a', 0x10, 'b'}, true},
  };
  for (const auto& c : cases) {
    // Hand-built table: a length word counting the flag byte and payload, flag 0, the payload,
    // then a zero length word ending the blocks. Then comes the footer, with the index offset
    // pointing just past that zero word, which leaves the index area empty, and version 3 in the
    // last four bytes.
    Bytes table;
    append_le<uint32_t>(static_cast<uint32_t>(c.block_payload.size() + 1), table);
    table.push_back(0);
    table.insert(table.end(), c.block_payload.begin(), c.block_payload.end());
    // Taken before the zero end marker is appended, hence the + 4.
    const uint64_t index_offset = table.size() + 4;
    append_le<uint32_t>(0, table);
    append_le<uint64_t>(0, table);
    append_le<uint64_t>(index_offset, table);
    append_le<uint64_t>(2, table);
    append_le<uint32_t>(3, table);
    std::optional<IoError> error;
    if (c.range_values) {
      auto dict = SSTableDictionary<RangeSSTable>::open(table_slice(table));
      ASSERT_TRUE(dict);
      auto stream = dict->stream().into_stream();
      while (stream->advance()) {
      }
      error = stream->error();
    } else {
      auto dict = SSTableDictionary<VoidSSTable>::open(table_slice(table));
      ASSERT_TRUE(dict);
      auto stream = dict->stream().into_stream();
      while (stream->advance()) {
      }
      error = stream->error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), IoErrorKind::InvalidData);
  }
}

// One streamed entry with its value, compared as a whole so a damaged walk can be matched against
// the undamaged one.
struct RangeEntry {
  std::string key;
  uint64_t ordinal;
  ByteRange value;
  friend bool operator==(const RangeEntry&, const RangeEntry&) = default;
};

struct Walk {
  std::vector<RangeEntry> entries;
  bool failed = false;
};

// Collects a range stream, capped at 100000 entries so a damaged table that keeps yielding cannot
// loop without end. failed is set when the range cannot be opened or the stream ends on an error;
// after that, one more advance must still return false.
Walk walk(const SSTableDictionary<RangeSSTable>& dict, const Bound& lo, const Bound& hi) {
  Walk w;
  auto stream = dict.range(lo, hi).into_stream();
  if (!stream) {
    w.failed = true;
    return w;
  }
  while (w.entries.size() < 100000 && stream->advance()) {
    auto k = stream->key();
    w.entries.push_back({std::string(reinterpret_cast<const char*>(k.data()), k.size()),
                         stream->term_ordinal(), stream->value()});
  }
  w.failed = stream->error().has_value();
  if (w.failed) {
    EXPECT_FALSE(stream->advance());  // sticky
  }
  return w;
}

// Every truncation and single-byte change of two tables (one zstd block; several raw blocks):
// an error, or answers that pass the reader's checks (keys rising and inside the bounds, as many
// terms as the footer states) and, when the change lies in blocks a bounded stream does not read,
// that stream's undamaged answer; changes in the block area leave the index's answers as they
// were.
TEST(SSTableDictionary, DamagedTablesGiveErrorsOrCheckedAnswers) {
  std::vector<std::pair<std::string, ByteRange>> compressible, raw;
  for (int i = 0; i < 300; ++i) {
    compressible.push_back({fmt::format("col{:04}\x00{}", i, std::string(i % 30, 'c')),
                            {uint64_t(i), uint64_t(i + 1)}});
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 100; ++i) {
    // Raw keys are col0000, col0003, ... col0297, each followed by 150 random bytes.
    std::string key = fmt::format("col{:04}", i * 3);
    for (int j = 0; j < 150; ++j) key.push_back(static_cast<char>(rng()));
    raw.push_back({key, {uint64_t(i * i), uint64_t((i + 1) * (i + 1))}});
  }
  // On the raw table, keys col0102 through col0198 (i = 34 to 66) fall in these bounds: 33
  // entries.
  const Bound lo = Bound::included("col0100"), hi = Bound::excluded("col0200");
  for (const auto* entries : {&compressible, &raw}) {
    const auto table = write_range_table(*entries);
    auto good = SSTableDictionary<RangeSSTable>::open(table_slice(table));
    ASSERT_TRUE(good);
    const Walk bounded = walk(*good, lo, hi);
    ASSERT_FALSE(bounded.failed);
    ASSERT_FALSE(bounded.entries.empty());
    const size_t index_offset =
        static_cast<size_t>(read_le<uint64_t>(table.data() + table.size() - 20));
    std::vector<std::optional<BlockAddress>> addresses;
    // The first four block addresses and one ordinal lookup, taken from the undamaged table, are
    // the index answers that damage inside the block area must not change. For a single-block
    // table, all four are the same address.
    for (uint64_t b = 0; b < 4; ++b) addresses.push_back(good->index().block_address(b));
    const uint64_t located = good->index().locate_ordinal(50);
    // The bytes the bounded stream decodes: from its first block to its last.
    const uint64_t read_from = (*good->index().block_address_for_key(lo.key))->byte_range.start;
    const uint64_t read_to = (*good->index().block_address_for_key(hi.key))->byte_range.end;
    // For the raw table, the bounded stream must leave blocks unread on both sides, so that damage
    // there has to leave its answer unchanged.
    if (entries == &raw) {
      ASSERT_GT(read_from, 0u);
      // index_offset - 4 is where the zero length word ending the blocks begins.
      ASSERT_LT(read_to, index_offset - 4);
    }

    // A damaged table that opens must keep the index answers unchanged when only block bytes
    // changed. A full scan that ends without error must yield num_terms keys in strictly rising
    // order with consecutive ordinals. A bounded scan must match the undamaged one when the change
    // lies outside the blocks it reads, and otherwise stay inside the bounds and rising.
    // Truncations pass no offset, so they count as outside the block area, with `at` read as 0.
    auto check = [&](const Bytes& bytes, std::optional<size_t> changed) {
      auto dict = SSTableDictionary<RangeSSTable>::open(table_slice(bytes));
      if (!dict) return;
      const bool in_blocks = changed && *changed < index_offset;
      const uint64_t at = changed.value_or(0);
      if (in_blocks) {
        EXPECT_EQ(dict->index().locate_ordinal(50), located) << at;
        for (uint64_t b = 0; b < 4; ++b) EXPECT_EQ(dict->index().block_address(b), addresses[b]);
      } else {
        (void)dict->index().locate_ordinal(50);
        for (uint64_t b = 0; b < 4; ++b) (void)dict->index().block_address(b);
      }
      const Walk all = walk(*dict, Bound::unbounded(), Bound::unbounded());
      if (!all.failed) {
        EXPECT_EQ(all.entries.size(), dict->num_terms()) << at;
        for (size_t k = 1; k < all.entries.size(); ++k) {
          EXPECT_LT(all.entries[k - 1].key, all.entries[k].key) << at;
          EXPECT_EQ(all.entries[k].ordinal, k) << at;
        }
      }
      const Walk part = walk(*dict, lo, hi);
      if (in_blocks && (at < read_from || at >= read_to)) {
        EXPECT_FALSE(part.failed) << at;
        EXPECT_EQ(part.entries, bounded.entries) << at;
      } else if (!part.failed) {
        for (size_t k = 0; k < part.entries.size(); ++k) {
          const std::string& key = part.entries[k].key;
          EXPECT_TRUE(key >= "col0100" && key < "col0200") << at;
          EXPECT_TRUE(k == 0 || part.entries[k - 1].key < key) << at;
        }
      }
    };
    // Structure (the index, the footer, each block's header and first entries) gets three
    // changes per byte. So does every byte of the zstd block, where any change is caught by the
    // decoder, once; the raw table's key bytes are all alike: every 13th of them, once.
    auto structure = [&](size_t i) {
      // From index_offset - 4 on: the end marker, the index and the footer.
      if (i >= index_offset - 4) return true;
      for (const auto& a : addresses) {
        // The first 24 bytes of each of the first four blocks.
        if (a && i >= a->byte_range.start && i < a->byte_range.start + 24) return true;
      }
      return false;
    };
    auto swept = [&](size_t i) { return entries != &raw || i % 13 == 0 || structure(i); };
    // Truncations to every third length, thinned on the raw table in the same way as the byte
    // changes.
    for (size_t len = 0; len < table.size(); len += 3) {
      if (swept(len)) check(Bytes(table.begin(), table.begin() + len), std::nullopt);
    }
    for (size_t i = 0; i < table.size(); ++i) {
      if (!swept(i)) continue;
      for (uint8_t mask : {uint8_t{0x5A}, uint8_t{0x01}, uint8_t{0x80}}) {
        // 0x5A changes four bits of every swept byte. 0x01 and 0x80 flip only the lowest or
        // highest bit and are tried only on structure bytes.
        if (mask != 0x5A && !structure(i)) continue;
        auto damaged = table;
        damaged[i] ^= mask;
        check(damaged, i);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
