// `OptionalIndex`: the column index of a column whose rows hold zero or one value. Rows are
// grouped in blocks of 65,536; only blocks with at least one non-null row are stored:
//   [VInt num_rows] [block data of each non-empty block] [u32 metadata word per non-empty block]
//   [u16 number of non-empty blocks]
// A metadata word is (count - 1) << 16 | block number. A block of fewer than 5,120 non-null rows
// is sparse (its in-block ids as u16, ascending); a larger one is dense: 1,024 mini blocks of
// [u64 bit set][u16 non-null rows in the earlier mini blocks of the block]. A non-null row's
// value position is its rank: the number of non-null rows before it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/columnar/column_values/replay_source.h"
#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/common/row_id.h"
#include "engine/common/writer.h"

namespace vantrel {

inline constexpr uint32_t kOptionalBlockRows = 65536;
inline constexpr uint32_t kDenseBlockThreshold = 5120;
inline constexpr uint32_t kMiniBlockBytes = 10;
inline constexpr uint32_t kDenseBlockBytes = 1024 * kMiniBlockBytes;

struct OptionalBlockMeta {
  bool dense = false;
  uint32_t count = 0;        // non-null rows of the block (0 for a block that is not stored)
  uint32_t first_rank = 0;   // non-null rows of all earlier blocks
  uint32_t data_offset = 0;  // inside the block data region
};

class OptionalIndex {
 public:
  OptionalIndex() = default;

  // Parses the bytes after the cardinality byte. Refused (InvalidData): fewer than 2 bytes, a
  // num_rows VInt reaching into the block count ("Reach end of buffer while reading VInt") or
  // beyond 32 bits, metadata words beyond the bytes, block numbers that do not increase or lie
  // at or past ceil(num_rows / 65,536), block data outside its region.
  static IoResult<OptionalIndex> open(SharedBytes body);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_null_rows() const { return num_non_null_rows_; }
  const std::vector<OptionalBlockMeta>& blocks() const { return blocks_; }

  // Whether the row holds a value (false at or past num_rows).
  bool contains(RowId row) const;
  // Non-null rows with a smaller id; num_non_null_rows at or past num_rows.
  uint32_t rank(RowId row) const;
  // The row's value position when it holds a value.
  bool rank_if_exists(RowId row, uint32_t& rank) const;

  // Forward-only lookup of the k-th non-null row. Each caller uses its own cursor; k must not
  // decrease between calls and must stay below num_non_null_rows (else a panic).
  class SelectCursor {
   public:
    explicit SelectCursor(const OptionalIndex& index);
    RowId select(uint32_t k);

   private:
    void move_to_block_of(uint32_t k);
    const OptionalIndex* index_;
    size_t block_ = 0;
    uint32_t block_first_rank_ = 0;
    uint32_t next_block_first_rank_ = 0;
    uint32_t mini_block_ = 0;
    uint32_t last_k_ = 0;
  };
  SelectCursor select_cursor() const { return SelectCursor(*this); }

 private:
  // Bit set and rank of mini block m of a dense block.
  uint64_t mini_bits(const OptionalBlockMeta& block, uint32_t m) const;
  uint32_t mini_rank(const OptionalBlockMeta& block, uint32_t m) const;
  uint16_t sparse_id(const OptionalBlockMeta& block, uint32_t p) const;
  // Lower bound of `id` among a sparse block's ids.
  uint32_t sparse_lower_bound(const OptionalBlockMeta& block, uint16_t id) const;

  SharedBytes block_data_;
  std::vector<OptionalBlockMeta> blocks_;
  uint32_t num_rows_ = 0;
  uint32_t num_non_null_rows_ = 0;
};

// Writes [VInt num_rows][blocks][metadata words][u16 block count] for the strictly increasing
// non-null rows that `rows` replays (one pass). Returns the bytes written.
IoResult<uint64_t> serialize_optional_index(uint32_t num_rows, const ReplaySource<RowId>& rows,
                                            Write& out);

}  // namespace vantrel
