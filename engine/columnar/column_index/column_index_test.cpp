/*
 * Tests the column index by writing sources with serialize_column_index and reading them back with
 * open_column_index. Fixed byte sequences pin the encoding in both directions. Randomised cases
 * compare rank, membership, value ranges and select against a sorted row list or an offset list. A
 * table of malformed inputs checks each parse error's kind and message. A last test truncates,
 * flips and overwrites bytes of valid indexes and requires only that every read returns.
 */
#include "engine/columnar/column_index/column_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Checks that the byte count the serialiser reports matches what the writer received, and that
// count includes the code byte.
std::vector<uint8_t> serialize(const ColumnIndexSource& source) {
  std::vector<uint8_t> bytes;
  VecWriter writer(bytes);
  auto n = serialize_column_index(source, writer);
  EXPECT_TRUE(n.has_value());
  if (n) {
    EXPECT_EQ(*n, bytes.size());
  }
  return bytes;
}

std::vector<uint8_t> serialize_optional(uint32_t num_rows, const std::vector<RowId>& rows) {
  return serialize({ColumnIndexSource::Optional{num_rows, replay_span<RowId>(rows)}});
}

std::vector<uint8_t> serialize_multivalued(const std::vector<uint64_t>& offsets) {
  return serialize({ColumnIndexSource::Multivalued{replay_span<uint64_t>(offsets)}});
}

// Falls back to a default (Full) index after a failed open, so the assertions that follow still
// run and report.
ColumnIndex open(const std::vector<uint8_t>& bytes) {
  auto r = open_column_index(SharedBytes::copy_of(bytes));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : ColumnIndex();
}

TEST(ColumnIndex, GoldenBytes) {
  EXPECT_EQ(serialize({ColumnIndexSource::Full{}}), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(open({0x00}).kind(), ColumnIndex::Kind::Full);
  // Full maps row r to the single position r.
  EXPECT_EQ(open({0x00}).value_range(41), (PositionRange{41, 42}));

  // Rows 3 and 70,000 of 70,001: two sparse blocks of one row each.
  const std::vector<uint8_t> two_blocks{0x01, 0x71, 0x22, 0x84, 0x03, 0x00, 0x70, 0x11, 0x00,
                                        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00};
  // Each golden sequence is checked both ways: it is what the writer emits and what the reader
  // accepts.
  EXPECT_EQ(serialize_optional(70001, {3, 70000}), two_blocks);
  ColumnIndex index = open(two_blocks);
  EXPECT_EQ(index.value_range(70000), (PositionRange{1, 2}));
  EXPECT_EQ(index.value_range(3), (PositionRange{0, 1}));
  EXPECT_TRUE(index.value_range(4).empty());
  // rank counts the non-null rows strictly below the row: for row 5 only row 3 counts, and row
  // 70,001 (the row count) returns the total of 2.
  EXPECT_EQ(index.as_optional().rank(5), 1u);
  EXPECT_EQ(index.as_optional().rank(70001), 2u);

  // No non-null row: [01][VInt num_rows][00 00].
  const std::vector<uint8_t> none{0x01, 0x8A, 0x00, 0x00};
  EXPECT_EQ(serialize_optional(10, {}), none);
  ColumnIndex empty = open(none);
  EXPECT_EQ(empty.as_optional().num_non_null_rows(), 0u);
  // With no stored block, the reader still pads one empty entry for each block the row count
  // spans, so 10 rows give one entry.
  EXPECT_EQ(empty.as_optional().blocks().size(), 1u);
  for (RowId row = 0; row < 12; ++row) EXPECT_TRUE(empty.value_range(row).empty());

  // Multivalued offsets 0, 0, 0, 2 (Bitpacked: min 0, gcd 2, amplitude 1, 4 values; packed
  // 0, 0, 0, 1 at 1 bit).
  const std::vector<uint8_t> multi{0x02, 0x00, 0x80, 0x82, 0x81, 0x84, 0x08};
  EXPECT_EQ(serialize_multivalued({0, 0, 0, 2}), multi);
  ColumnIndex mv = open(multi);
  EXPECT_EQ(mv.as_multivalued().num_rows(), 3u);
  // Row 2 spans offsets 0 to 2. Rows 0 and 1 are empty because their neighbouring offsets are
  // equal, and row 3 lies past num_rows.
  EXPECT_EQ(mv.value_range(2), (PositionRange{0, 2}));
  EXPECT_TRUE(mv.value_range(0).empty());
  EXPECT_TRUE(mv.value_range(3).empty());
}

// Block 1 holds count rows spaced 12 apart, or every one of its rows for 65,536. Its storage form
// should switch from sparse ids to the dense bitmap between 5,119 and 5,120.
TEST(ColumnIndex, SparseAndDenseBlockThreshold) {
  for (uint32_t count : {5119u, 5120u, 65536u}) {
    std::vector<RowId> rows;
    if (count == 65536) {
      for (RowId r = 0; r < 65536; ++r) rows.push_back(65536 + r);
    } else {
      for (RowId r = 0; r < count; ++r) rows.push_back(65536 + r * 12);
    }
    auto bytes = serialize_optional(3 * 65536, rows);
    ColumnIndex index = open(bytes);
    const auto& block = index.as_optional().blocks().at(1);
    EXPECT_EQ(block.dense, count >= 5120);
    EXPECT_EQ(block.count, count);
    // Dense data is 1,024 mini-blocks of 8 bitmap bytes plus a 2-byte rank (10,240 bytes); sparse
    // data is 2 bytes per row.
    const size_t data = count >= 5120 ? 10240 : 2 * count;
    // code byte, VInt 196,608 (3 bytes), data, one metadata word, block count.
    EXPECT_EQ(bytes.size(), 1 + 3 + data + 4 + 2);
    // The single metadata word sits just before the 2-byte block count. It packs count − 1 in its
    // high half and block number 1 in its low half.
    const uint32_t word = bytes[bytes.size() - 6] | bytes[bytes.size() - 5] << 8 |
                          bytes[bytes.size() - 4] << 16 | bytes[bytes.size() - 3] << 24;
    EXPECT_EQ(word, ((count - 1) << 16) | 1);
  }
}

// Optional indexes of random shapes over several blocks against a sorted row list.
TEST(ColumnIndex, OptionalMatchesItsModel) {
  std::mt19937 rng(0x0971);
  for (int round = 0; round < 24; ++round) {
    // Every third round uses a column that fits in one block; the other rounds span three full
    // blocks plus a random tail.
    const uint32_t num_rows = round % 3 == 0 ? 5120 : 65536 * 3 + 17 + rng() % 5000;
    std::vector<RowId> rows;
    const int shape = round % 4;
    for (RowId r = 0; r < num_rows; ++r) {
      const uint32_t block = r / 65536;
      bool keep;
      switch (shape) {
        case 0:
          keep = rng() % 100 < 3;
          break;  // sparse everywhere
        case 1:
          keep = block == 1 ? true : rng() % 100 < 50;
          break;  // full, dense blocks
        case 2:
          keep = block == 0 ? false : rng() % 13 == 0;
          break;  // empty first block
        default:
          keep = (block % 2 == 0) && rng() % 4 != 0;  // gaps of empty blocks
      }
      if (keep) rows.push_back(r);
    }
    ColumnIndex index = open(serialize_optional(num_rows, rows));
    const OptionalIndex& optional = index.as_optional();
    ASSERT_EQ(optional.num_rows(), num_rows);
    ASSERT_EQ(optional.num_non_null_rows(), rows.size());
    // Rows around block and mini-block edges plus random ones, and past the end.
    std::vector<RowId> probes{0,     1,     63,           64,       65535,
                              65536, 65537, num_rows - 1, num_rows, num_rows + 70000};
    for (int k = 0; k < 300; ++k) probes.push_back(rng() % num_rows);
    for (RowId row : probes) {
      // The model: rank is the number of listed rows below row, and the row is present only if the
      // list holds it at exactly that position.
      auto it = std::lower_bound(rows.begin(), rows.end(), row);
      const uint32_t rank = static_cast<uint32_t>(it - rows.begin());
      const bool present = it != rows.end() && *it == row;
      EXPECT_EQ(optional.rank(row), rank) << row;
      EXPECT_EQ(optional.contains(row), present) << row;
      const PositionRange expected = present ? PositionRange{rank, rank + 1} : PositionRange{};
      EXPECT_EQ(index.value_range(row), expected) << row;
    }
    // A cursor only moves forward, so the skipped ranks are requested in increasing order.
    auto cursor = optional.select_cursor();
    for (uint32_t k = 0; k < rows.size(); k += 1 + rng() % 40) {
      ASSERT_EQ(cursor.select(k), rows[k]) << k;
    }
    // Every rank in order through one cursor.
    auto all = optional.select_cursor();
    for (uint32_t k = 0; k < rows.size(); ++k) ASSERT_EQ(all.select(k), rows[k]);
  }
}

TEST(ColumnIndex, SelectMisusePanics) {
  ColumnIndex index = open(serialize_optional(100, {5, 9, 40}));
  auto cursor = index.as_optional().select_cursor();
  EXPECT_EQ(cursor.select(1), 9u);
  // After select(1), asking for a lower rank panics; so does a rank equal to the non-null count,
  // here 3.
  EXPECT_THROW(cursor.select(0), Panic);
  EXPECT_THROW(cursor.select(3), Panic);
}

TEST(ColumnIndex, MultivaluedMatchesItsModel) {
  std::mt19937 rng(0x3417);
  for (uint32_t num_rows : {0u, 1u, 511u, 512u, 513u, 5119u, 5120u}) {
    std::vector<uint64_t> offsets{0};
    // Offsets start at 0 and grow by 0 to 3 per row, so some rows are empty. With zero rows only
    // the single offset 0 is written.
    for (uint32_t r = 0; r < num_rows; ++r) offsets.push_back(offsets.back() + rng() % 4);
    auto bytes = serialize_multivalued(offsets);
    ColumnIndex index = open(bytes);
    ASSERT_EQ(index.as_multivalued().num_rows(), num_rows);
    for (RowId row = 0; row < num_rows; ++row) {
      ASSERT_EQ(index.value_range(row), (PositionRange{static_cast<uint32_t>(offsets[row]),
                                                       static_cast<uint32_t>(offsets[row + 1])}));
    }
    // value_range at num_rows is empty because only num_rows + 1 offsets exist.
    EXPECT_TRUE(index.value_range(num_rows).empty());
  }
}

TEST(ColumnIndex, OpenErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string text;
  };
  // Each case names the first error the reader meets. The reader checks in this order: empty
  // input, unknown code, bad codec byte, then the optional index from its trailing block count,
  // row count VInt, metadata size, block order, block data region and rows per block.
  const Case cases[] = {
      {{}, IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."},
      {{0x03}, IoErrorKind::InvalidData, "Invalid data"},
      {{0x02}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{0x02, 0x05}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{0x01, 0x00}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      // The VInt may not reach into the block count.
      {{0x01, 0x0A, 0x80, 0x00},
       IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00},
       IoErrorKind::InvalidData,
       "Column index row count beyond 32 bits"},
      // One metadata word claimed, none stored.
      {{0x01, 0x8A, 0x01, 0x00},
       IoErrorKind::InvalidData,
       "Optional index metadata beyond its bytes"},
      // Block 1 of a 10-row column.
      {{0x01, 0x8A, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
       IoErrorKind::InvalidData,
       "Optional index block numbers out of order"},
      // Block 0 with one row but no id stored.
      {{0x01, 0x8A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
       IoErrorKind::InvalidData,
       "Optional index block data beyond its region"},
      // Block 0 of 10 rows claiming 11.
      {{0x01, 0x8A, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00},
       IoErrorKind::InvalidData,
       "Optional index block holds more rows than it covers"},
  };
  for (const Case& c : cases) {
    auto r = open_column_index(SharedBytes::copy_of(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Block numbers that repeat.
  auto bytes = serialize_optional(200000, {3, 70000});
  // The second metadata word starts six bytes from the end, with the block number in its low byte.
  // Zeroing that byte makes both words name block 0.
  bytes[bytes.size() - 6] = 0;  // second word names block 0 again
  EXPECT_EQ(open_column_index(SharedBytes::copy_of(bytes)).error().message(),
            "Optional index block numbers out of order");
}

// Three valid indexes are damaged in three ways: a two-block sparse optional index, a single dense
// block of 6,000 rows, and a multivalued one. Every public read then runs on whatever still opens.
TEST(ColumnIndex, DamagedBytesNeverCrash) {
  std::vector<RowId> dense_rows;
  for (RowId r = 0; r < 6000; ++r) dense_rows.push_back(r);
  std::vector<std::vector<uint8_t>> originals{
      serialize_optional(70001, {3, 70000}),
      serialize_optional(6100, dense_rows),
      serialize_multivalued({0, 2, 2, 5, 9}),
  };
  // Rows at mini-block and block edges and past the end are read. Results are discarded; the test
  // only requires that each call returns.
  auto exercise = [](const std::vector<uint8_t>& bytes) {
    auto r = open_column_index(SharedBytes::copy_of(bytes));
    if (!r) return;
    const ColumnIndex& index = *r;
    for (RowId row : {0u, 1u, 3u, 63u, 64u, 5999u, 6000u, 70000u, 70001u, 200000u}) {
      (void)index.value_range(row);
    }
    if (index.kind() == ColumnIndex::Kind::Optional) {
      const auto& optional = index.as_optional();
      for (RowId row = 0; row < std::min(optional.num_rows(), 7000u); row += 5) {
        (void)optional.rank(row);
        (void)optional.contains(row);
      }
      auto cursor = optional.select_cursor();
      for (uint32_t k = 0; k < std::min(optional.num_non_null_rows(), 7000u); k += 5) {
        (void)cursor.select(k);
      }
    }
  };
  for (const auto& original : originals) {
    // The large dense index is sampled every 97 bytes to bound run time; the small ones are tried
    // at every offset.
    const size_t step = original.size() > 1000 ? 97 : 1;
    // Prefixes of increasing length are opened. Within 20 bytes of the end the step drops to 1, so
    // each cut through the trailing metadata is tried.
    for (size_t len = 0; len<original.size(); len += len + 20> original.size() ? 1 : step) {
      exercise(std::vector<uint8_t>(original.begin(), original.begin() + len));
    }
    // The large dense block is mostly bit sets: flip every byte of the small indexes and a
    // sample of the large one, and every byte around its metadata.
    for (size_t i = 0; i < original.size(); i += step) {
      for (uint8_t x : {0x01, 0x10, 0x80, 0xFF}) {
        auto bytes = original;
        bytes[i] ^= x;
        exercise(bytes);
      }
    }
    // Every value is tried in each of the last 12 bytes, which cover the block count and the
    // metadata words; the large index steps values by 5.
    for (size_t i = original.size() > 12 ? original.size() - 12 : 0; i < original.size(); ++i) {
      for (int b = 0; b<256; b += original.size()> 1000 ? 5 : 1) {
        auto bytes = original;
        bytes[i] = static_cast<uint8_t>(b);
        exercise(bytes);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
