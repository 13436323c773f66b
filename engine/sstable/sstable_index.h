// The block index of a sorted-string table: which block may hold a key, which block holds a
// term ordinal, and where each block lies. Written (version 3) as a transducer from each block's
// index key to its block number plus a bit-packed `BlockAddressStore`; version 2, a plain table
// of block metas, is still read. Tables of fewer than two blocks have no index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/common/writer.h"
#include "engine/fst/fst.h"
#include "engine/sstable/value_codecs.h"

namespace vantrel {

struct BlockMeta {
  std::vector<uint8_t> index_key;
  BlockAddress block_addr;
};

// The separator rule: keeps the first byte in which `left` differs from `right` and shortens
// what follows, so that the result is still >= left and < right. Requires left < right.
void shorten_to_separator(std::vector<uint8_t>& left, std::span<const uint8_t> right);

class SSTableIndexBuilder {
 public:
  // Replaces the last block's index key by a separator before `next_key`, if there is a block.
  void shorten_last_key(std::span<const uint8_t> next_key);
  void add_block(std::span<const uint8_t> index_key, ByteRange range, uint64_t first_ordinal);
  size_t num_blocks() const { return blocks_.size(); }
  const std::vector<BlockMeta>& blocks() const { return blocks_; }

  // Writes the version-3 index; gives the transducer's length (0, and nothing written, below
  // two blocks).
  IoResult<uint64_t> serialize(Write& out) const;

 private:
  std::vector<BlockMeta> blocks_;
};

// Encodes block addresses in store blocks of up to 128 entries.
std::vector<uint8_t> serialize_block_address_store(std::span<const BlockAddress> addresses);

// `best_slope_fit`: (slope, residual width in bits) for points (index >= 1, value).
std::pair<uint32_t, uint8_t> best_slope_fit(std::span<const std::pair<uint64_t, uint64_t>> points);

// Reads the meta area and address data of a version-3 index in place.
class BlockAddressStore {
 public:
  static constexpr size_t kBlockLen = 128;
  static constexpr size_t kHeaderLen = 36;

  // The meta area and address data (everything after the u64 meta length). Headers that point
  // outside the data or use widths the decoder cannot read make the store corrupt.
  static std::optional<BlockAddressStore> open(SharedBytes meta, SharedBytes data);

  std::optional<BlockAddress> block_address(uint64_t block_id) const;
  // The block with the greatest first ordinal not above `ordinal`.
  uint64_t locate_ordinal(uint64_t ordinal) const;
  size_t num_store_blocks() const { return meta_.len() / kHeaderLen; }

 private:
  struct Header {
    uint64_t data_offset;
    uint64_t ref_start;
    uint64_t ref_ordinal;
    uint32_t range_slope;
    uint32_t ordinal_slope;
    uint8_t ordinal_width;
    uint8_t range_width;
    uint16_t num_entries_minus_one;
  };
  Header header(size_t store_block) const;
  // The relative first ordinal of entry i >= 1, if its bytes exist.
  std::optional<uint64_t> relative_ordinal(const Header& h, uint64_t i) const;
  std::optional<BlockAddress> entry(const Header& h, uint64_t i) const;

  SharedBytes meta_;
  SharedBytes data_;
};

class SSTableIndex {
 public:
  // The index of a table of at most one block, covering bytes 0..block_area_len.
  static SSTableIndex single_block(uint64_t block_area_len);
  // Version 3 from the index area without its trailing transducer length.
  static IoResult<SSTableIndex> open_v3(SharedBytes index_area, uint64_t fst_len);
  // Version 2 from the whole index area.
  static IoResult<SSTableIndex> open_v2(SharedBytes index_area);

  // `locate_key`: the first block whose index key is >= key, none past the last. A damaged
  // transducer is an error.
  IoResult<std::optional<uint64_t>> locate_key(std::span<const uint8_t> key) const;
  uint64_t locate_ordinal(uint64_t ordinal) const;
  std::optional<BlockAddress> block_address(uint64_t block_id) const;
  IoResult<std::optional<BlockAddress>> block_address_for_key(std::span<const uint8_t> key) const;

 private:
  struct V3 {
    std::shared_ptr<const Fst> fst;
    BlockAddressStore store;
  };
  std::variant<BlockAddress, std::vector<BlockMeta>, V3> repr_;
};

// The error of a table whose index or layout is damaged.
IoError sstable_corruption();

}  // namespace vantrel
