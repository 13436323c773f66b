/*
 * Reads and writes the optional index, which lists the non-null rows of a column grouped into
 * blocks by row >> 16. The writer streams sorted rows and emits each non-empty block either as
 * sorted 16-bit ids or, when large, as a 1,024-word bitmap with per-word ranks. It then appends
 * one metadata word per block and a 16-bit block count. Open reads this layout from both ends,
 * validates it and builds an entry for every block the row count spans, with running first ranks
 * and data offsets. Rank, membership and select then become lookups inside one block.
 */
#include "engine/columnar/column_index/optional_index.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace vantrel {

namespace {

uint32_t num_blocks_for(uint32_t num_rows) {
  // Rounds up to whole blocks. Widening to 64 bits keeps the sum from wrapping when num_rows is
  // near the 32-bit limit.
  return static_cast<uint32_t>((uint64_t{num_rows} + kOptionalBlockRows - 1) / kOptionalBlockRows);
}

uint32_t block_bytes(const OptionalBlockMeta& block) {
  // Bytes a block takes in the block data: the fixed dense size, or 2 per sparse id; an empty
  // block takes 0.
  return block.dense ? kDenseBlockBytes : 2 * block.count;
}

}  // namespace

// ---- Reading ------------------------------------------------------------------------------------

IoResult<OptionalIndex> OptionalIndex::open(SharedBytes body) {
  // The last two bytes count the stored non-empty blocks, and the row count VInt leads the body.
  if (body.len() < 2) {
    return IoFail(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  const size_t count_at = body.len() - 2;
  const uint32_t num_stored = read_le<uint16_t>(body.data() + count_at);
  std::span<const uint8_t> cursor = body.span().subspan(0, count_at);
  auto num_rows = read_vint(cursor);
  if (!num_rows) return IoFail(num_rows.error());
  if (*num_rows > std::numeric_limits<uint32_t>::max()) {
    return IoFail(IoError::invalid_data("Column index row count beyond 32 bits"));
  }
  // The VInt's length is what the cursor consumed. Block data runs from there up to the metadata
  // words, which sit directly before the count.
  const size_t data_start = count_at - cursor.size();
  // Comparing against the bytes left after the VInt keeps the metadata from overlapping it; the
  // 64-bit product cannot wrap.
  if (uint64_t{num_stored} * 4 > cursor.size()) {
    return IoFail(IoError::invalid_data("Optional index metadata beyond its bytes"));
  }
  const size_t meta_start = count_at - size_t{num_stored} * 4;

  OptionalIndex index;
  index.num_rows_ = static_cast<uint32_t>(*num_rows);
  index.block_data_ = body.slice(data_start, meta_start);
  const uint32_t num_blocks = num_blocks_for(index.num_rows_);
  index.blocks_.reserve(num_blocks);
  // Rank and offset accumulate over stored blocks in 64 bits, so each block's first rank and data
  // offset are known before it is pushed.
  uint64_t rank = 0;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < num_stored; ++i) {
    const uint32_t word = read_le<uint32_t>(body.data() + meta_start + 4 * size_t{i});
    const uint32_t block_number = word & 0xFFFF;
    const uint32_t count = (word >> 16) + 1;
    // Block numbers must be below the block count and strictly increasing. Any number already
    // covered by pushed entries, including a repeat, is rejected.
    if (block_number >= num_blocks || block_number < index.blocks_.size()) {
      return IoFail(IoError::invalid_data("Optional index block numbers out of order"));
    }
    // The last block may be partial: with 70,001 rows, block 1 covers 70,001 − 65,536 = 4,465
    // rows.
    const uint64_t rows_in_block =
        std::min<uint64_t>(kOptionalBlockRows,
                           uint64_t{index.num_rows_} - uint64_t{block_number} * kOptionalBlockRows);
    if (count > rows_in_block) {
      return IoFail(IoError::invalid_data("Optional index block holds more rows than it covers"));
    }
    // Skipped blocks get empty entries that carry the current rank and offset, so blocks_ can be
    // indexed directly by row >> 16.
    while (index.blocks_.size() < block_number) {
      index.blocks_.push_back(
          {false, 0, static_cast<uint32_t>(rank), static_cast<uint32_t>(offset)});
    }
    // The dense form follows from the count alone, by the same threshold the writer uses, so no
    // flag is stored.
    OptionalBlockMeta block{count >= kDenseBlockThreshold, count, static_cast<uint32_t>(rank),
                            static_cast<uint32_t>(offset)};
    // Checked before pushing, so every entry's data lies inside block_data_; the lookups read it
    // without further bounds checks.
    if (offset + block_bytes(block) > index.block_data_.len()) {
      return IoFail(IoError::invalid_data("Optional index block data beyond its region"));
    }
    index.blocks_.push_back(block);
    rank += count;
    offset += block_bytes(block);
  }
  while (index.blocks_.size() < num_blocks) {
    index.blocks_.push_back({false, 0, static_cast<uint32_t>(rank), static_cast<uint32_t>(offset)});
  }
  index.num_non_null_rows_ = static_cast<uint32_t>(rank);
  return index;
}

uint64_t OptionalIndex::mini_bits(const OptionalBlockMeta& block, uint32_t m) const {
  // A dense mini-block is 8 bitmap bytes for 64 rows, followed by a 16-bit count of set bits in
  // the earlier mini-blocks of its block.
  return read_le<uint64_t>(block_data_.data() + block.data_offset + m * kMiniBlockBytes);
}

uint32_t OptionalIndex::mini_rank(const OptionalBlockMeta& block, uint32_t m) const {
  return read_le<uint16_t>(block_data_.data() + block.data_offset + m * kMiniBlockBytes + 8);
}

uint16_t OptionalIndex::sparse_id(const OptionalBlockMeta& block, uint32_t p) const {
  return read_le<uint16_t>(block_data_.data() + block.data_offset + 2 * p);
}

uint32_t OptionalIndex::sparse_lower_bound(const OptionalBlockMeta& block, uint16_t id) const {
  // Binary search over the block's sorted ids returns the first position whose id is not below id,
  // or count when there is none.
  uint32_t lo = 0;
  uint32_t hi = block.count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (sparse_id(block, mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// In a sparse block the row's rank is its position in the block's ids. In a dense block, id 130
// reads bit 2 of mini-block 2; the rank adds that mini-block's stored rank and the set bits below
// bit 2.
bool OptionalIndex::rank_if_exists(RowId row, uint32_t& rank) const {
  const uint32_t b = row >> 16;
  if (row >= num_rows_ || b >= blocks_.size()) return false;
  const OptionalBlockMeta& block = blocks_[b];
  if (block.count == 0) return false;
  const uint16_t id = static_cast<uint16_t>(row & 0xFFFF);
  if (!block.dense) {
    const uint32_t p = sparse_lower_bound(block, id);
    if (p >= block.count || sparse_id(block, p) != id) return false;
    rank = block.first_rank + p;
    return true;
  }
  const uint32_t m = id / 64;
  const uint64_t bits = mini_bits(block, m);
  const uint32_t bit = id % 64;
  if (((bits >> bit) & 1) == 0) return false;
  rank = block.first_rank + mini_rank(block, m) +
         static_cast<uint32_t>(std::popcount(bits & ((uint64_t{1} << bit) - 1)));
  return true;
}

bool OptionalIndex::contains(RowId row) const {
  uint32_t rank;
  return rank_if_exists(row, rank);
}

uint32_t OptionalIndex::rank(RowId row) const {
  // Same lookup as rank_if_exists, but without requiring the row to be present; rows past num_rows
  // return the total non-null count.
  const uint32_t b = row >> 16;
  if (row >= num_rows_ || b >= blocks_.size()) return num_non_null_rows_;
  const OptionalBlockMeta& block = blocks_[b];
  if (block.count == 0) return block.first_rank;
  const uint16_t id = static_cast<uint16_t>(row & 0xFFFF);
  if (!block.dense) return block.first_rank + sparse_lower_bound(block, id);
  const uint32_t m = id / 64;
  const uint64_t bits = mini_bits(block, m);
  return block.first_rank + mini_rank(block, m) +
         static_cast<uint32_t>(std::popcount(bits & ((uint64_t{1} << (id % 64)) - 1)));
}

OptionalIndex::SelectCursor::SelectCursor(const OptionalIndex& index) : index_(&index) {}

void OptionalIndex::SelectCursor::move_to_block_of(uint32_t k) {
  const auto& blocks = index_->blocks_;
  size_t b = block_;
  while (b < blocks.size() && blocks[b].first_rank <= k) ++b;
  // b is the first block starting above k; k belongs to the one before (the last when none).
  block_ = b == 0 ? 0 : b - 1;
  block_first_rank_ = blocks[block_].first_rank;
  next_block_first_rank_ = block_ + 1 < blocks.size() ? blocks[block_ + 1].first_rank
                                                      : std::numeric_limits<uint32_t>::max();
  // The mini-block search restarts in each new block.
  mini_block_ = 0;
}

RowId OptionalIndex::SelectCursor::select(uint32_t k) {
  VANTREL_ASSERT(k < index_->num_non_null_rows_, "select: rank beyond the non-null rows");
  // The cursor keeps its block and mini-block and only moves them forward, so ranks must not
  // decrease.
  VANTREL_ASSERT(k >= last_k_, "select: rank below the cursor's position");
  last_k_ = k;
  if (k >= next_block_first_rank_) move_to_block_of(k);
  const OptionalBlockMeta& block = index_->blocks_[block_];
  const uint32_t block_first_row = static_cast<uint32_t>(block_) * kOptionalBlockRows;
  const uint32_t j = k - block_first_rank_;
  // min clamps j to the block's last id, so a damaged rank cannot read past the block's ids.
  if (!block.dense) return block_first_row + index_->sparse_id(block, std::min(j, block.count - 1));
  while (mini_block_ + 1 < 1024 && index_->mini_rank(block, mini_block_ + 1) <= j) ++mini_block_;
  uint64_t bits = index_->mini_bits(block, mini_block_);
  const uint32_t base_rank = index_->mini_rank(block, mini_block_);
  // Damaged ranks could ask for more bits than the word holds; stop at an empty word.
  uint32_t skip = j >= base_rank ? std::min<uint32_t>(j - base_rank, 64) : 0;
  // Clears the lowest set bit skip times; countr_zero then gives the target bit. For example,
  // 0b10110 with skip 1 becomes 0b10100, giving bit 2.
  for (; skip > 0 && bits != 0; --skip) bits &= bits - 1;
  return block_first_row + 64 * mini_block_ + static_cast<uint32_t>(std::countr_zero(bits));
}

// ---- Writing ------------------------------------------------------------------------------------

IoResult<uint64_t> serialize_optional_index(uint32_t num_rows, const ReplaySource<RowId>& rows,
                                            Write& out) {
  std::vector<uint8_t> buffer;
  append_vint(num_rows, buffer);
  std::vector<uint32_t> meta;
  std::vector<uint16_t> ids;
  uint32_t current_block = 0;
  uint64_t written = 0;
  IoResult<void> result;

  // Writes the buffered bytes and counts them. After the first failure nothing more is written,
  // but the error is kept for the end.
  auto drain = [&] {
    if (result && !buffer.empty()) result = out.write_all(buffer);
    written += buffer.size();
    buffer.clear();
  };
  // Encodes the collected ids of current_block and records its metadata word: count − 1 in the
  // high 16 bits and the block number in the low 16 bits.
  auto write_block = [&] {
    const uint32_t count = static_cast<uint32_t>(ids.size());
    if (count < kDenseBlockThreshold) {
      for (uint16_t id : ids) append_le<uint16_t>(id, buffer);
    } else {
      uint64_t mini[1024] = {};
      for (uint16_t id : ids) mini[id / 64] |= uint64_t{1} << (id % 64);
      uint32_t rank = 0;
      for (uint32_t m = 0; m < 1024; ++m) {
        append_le<uint64_t>(mini[m], buffer);
        // The stored rank counts the set bits before this mini-block; it is written before the
        // mini-block's own bits are added.
        append_le<uint16_t>(static_cast<uint16_t>(rank), buffer);
        rank += static_cast<uint32_t>(std::popcount(mini[m]));
      }
    }
    meta.push_back(((count - 1) << 16) | current_block);
    ids.clear();
    drain();
  };

  // Rows arrive in increasing order, so a change of row >> 16 closes the previous block. Blocks
  // with no rows get neither data nor metadata.
  rows([&](RowId row) {
    const uint32_t block = row >> 16;
    if (!ids.empty() && block != current_block) write_block();
    current_block = block;
    ids.push_back(static_cast<uint16_t>(row & 0xFFFF));
  });
  if (!ids.empty()) write_block();
  // The block count is stored in 16 bits.
  if (meta.size() > 0xFFFF) {
    return IoFail(IoError::custom(IoErrorKind::InvalidInput,
                                  "An optional index holds at most 65,535 non-empty blocks"));
  }
  for (uint32_t word : meta) append_le<uint32_t>(word, buffer);
  append_le<uint16_t>(static_cast<uint16_t>(meta.size()), buffer);
  drain();
  if (!result) return IoFail(result.error());
  return written;
}

}  // namespace vantrel
