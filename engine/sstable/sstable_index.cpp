/*
 * Builds and reads an sstable's block index, which maps a key or a term ordinal to the byte range
 * and first ordinal of the data block holding it. SSTableIndexBuilder collects one index key and
 * address per block, raising each key only as far as needed to stay below the next block's first
 * key. serialize then writes a transducer from index keys to block ids, followed by a compact
 * address store, or nothing when there are fewer than two blocks. The store packs each run of
 * kBlockLen addresses as a fixed header plus bit-packed residuals around a fitted line.
 * SSTableIndex reads three forms (one block covering the whole block area, a v2 index stored as
 * prefix-compressed entries, or a v3 transducer plus store) and answers key, ordinal and block id
 * lookups on each.
 */
#include "engine/sstable/sstable_index.h"

#include <algorithm>
#include <bit>

#include "engine/bitpacker/bitpacker.h"
#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/sstable/block_reader.h"

namespace vantrel {

// The single error the open and lookup paths here return for malformed index bytes.
IoError sstable_corruption() {
  return IoError::custom(IoErrorKind::InvalidData, "SSTable corruption");
}

// Replaces left with a key still at least left and still below right, so it can bound one block's
// keys from above while staying under the next block's first key. The byte at the first mismatch
// stays, since it is already below right's. The first later byte that is not 0xFF is incremented
// and the rest dropped: "abcdef" against "abz" share 2 bytes, 'd' becomes 'e', giving "abce". If
// left is a prefix of right, or no byte after the mismatch is below 0xFF, left is unchanged.
void shorten_to_separator(std::vector<uint8_t>& left, std::span<const uint8_t> right) {
  VANTREL_ASSERT(std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end()),
                 "assertion failed: &left[..] < right");
  const auto mismatch = std::mismatch(left.begin(), left.end(), right.begin(), right.end());
  const size_t common = static_cast<size_t>(mismatch.first - left.begin());
  if (common == left.size()) return;
  for (size_t p = common + 1; p < left.size(); ++p) {
    if (left[p] != 0xFF) {
      ++left[p];
      left.resize(p + 1);
      return;
    }
  }
}

// Does nothing before the first block; otherwise next_key must be above the last block's key,
// which shorten_to_separator asserts.
void SSTableIndexBuilder::shorten_last_key(std::span<const uint8_t> next_key) {
  if (!blocks_.empty()) shorten_to_separator(blocks_.back().index_key, next_key);
}

void SSTableIndexBuilder::add_block(std::span<const uint8_t> index_key, ByteRange range,
                                    uint64_t first_ordinal) {
  blocks_.push_back(BlockMeta{{index_key.begin(), index_key.end()}, {range, first_ordinal}});
}

// Returns the transducer's length, which the reader needs to split the index area. The inner scope
// ends the builder before the count is read. The address store is written straight to out, so its
// bytes are not in fst_len. Each index key maps to its block id, in block order.
IoResult<uint64_t> SSTableIndexBuilder::serialize(Write& out) const {
  if (blocks_.size() < 2) return uint64_t{0};
  CountingWriter counting(out);
  {
    FstBuilder builder(counting);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      auto r = builder.insert(blocks_[i].index_key, i);
      if (!r) return IoFail(r.error().to_io_error());
    }
    if (auto r = builder.finish(); !r) return IoFail(r.error());
  }
  const uint64_t fst_len = counting.written_bytes();
  std::vector<BlockAddress> addresses;
  addresses.reserve(blocks_.size());
  for (const auto& b : blocks_) addresses.push_back(b.block_addr);
  const std::vector<uint8_t> store = serialize_block_address_store(addresses);
  if (auto r = out.write_all(store); !r) return IoFail(r.error());
  return fst_len;
}

// Fits y ≈ slope * x through points with x ≥ 1 and returns the slope with a width that holds every
// signed residual. The slope is the rounded ratio of summed coordinates of the points with the
// smallest and largest integer slope. Example (1,100), (2,210), (3,290): slopes are 100, 105 and
// 96, so (500 + 2) / 5 = 100. Residuals 0, 10 and -10 need 4 bits plus one for the sign: width 5.
// With no points, the result is slope 0, width 1; deviations over 56 bits give 65, which the
// writer's assertion rejects.
std::pair<uint32_t, uint8_t> best_slope_fit(std::span<const std::pair<uint64_t, uint64_t>> points) {
  uint32_t lowest_slope = UINT32_MAX, highest_slope = 0;
  std::pair<uint64_t, uint64_t> lowest{1, 0}, highest{1, 0};
  for (const auto& p : points) {
    const auto slope = static_cast<uint32_t>(p.second / p.first);
    if (slope <= lowest_slope) {
      lowest_slope = slope;
      lowest = p;
    }
    if (slope >= highest_slope) {
      highest_slope = slope;
      highest = p;
    }
  }
  const uint64_t d = lowest.first + highest.first;
  const auto slope = static_cast<uint32_t>((lowest.second + highest.second + d / 2) / d);
  uint64_t max_dev = 0;
  for (const auto& p : points) {
    // The subtraction wraps in uint64; reading the result as int64 gives the signed residual.
    const auto diff = static_cast<int64_t>(p.second - uint64_t{slope} * p.first);
    const uint64_t dev = diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
    max_dev = std::max(max_dev, dev);
  }
  const int bits = 64 - std::countl_zero(max_dev);
  return {slope, static_cast<uint8_t>(bits > 56 ? 65 : bits + 1)};
}

namespace {

// Widths are 1 to 56, checked when the store is opened.
uint64_t read_bits(std::span<const uint8_t> data, uint64_t bit, uint8_t width) {
  return read_bit_field(data, bit, bit_mask_for_width(width));
}

// Bias of 2^(w-1): adding it moves a residual in [-2^(w-1), 2^(w-1)) onto [0, 2^w), and the reader
// subtracts it again.
uint64_t shift_of(uint8_t width) { return uint64_t{1} << (width - 1); }

}  // namespace

// Output is a u64 meta length, then one 36-byte header per run of up to kBlockLen addresses, then
// the runs' packed bits. Each run's first address sits in its header. The rest come from points
// (i, start_i - ref start) and (i, ordinal_i - ref ordinal) for i = 1..k-1, plus (k, last block's
// end - ref start). Only starts and one final end are stored, so the reader takes each block's end
// from the next block's start.
std::vector<uint8_t> serialize_block_address_store(std::span<const BlockAddress> addresses) {
  std::vector<uint8_t> meta, data;
  for (size_t first = 0; first < addresses.size(); first += BlockAddressStore::kBlockLen) {
    const auto block =
        addresses.subspan(first, std::min(BlockAddressStore::kBlockLen, addresses.size() - first));
    const uint64_t k = block.size();
    const BlockAddress& ref = block[0];
    std::vector<std::pair<uint64_t, uint64_t>> range_points, ordinal_points;
    for (uint64_t i = 1; i < k; ++i) {
      range_points.emplace_back(i, block[i].byte_range.start - ref.byte_range.start);
      ordinal_points.emplace_back(i, block[i].first_ordinal - ref.first_ordinal);
    }
    const uint64_t t = block[k - 1].byte_range.end - ref.byte_range.start;
    range_points.emplace_back(k, t);
    const auto [range_slope, range_width] = best_slope_fit(range_points);
    const auto [ordinal_slope, ordinal_width] = best_slope_fit(ordinal_points);
    VANTREL_ASSERT(range_width <= 64 && ordinal_width <= 64, "block address residuals too wide");
    // Header order: offset of this run's bits in data, reference start, reference ordinal, range
    // slope, ordinal slope, ordinal width, range width, entry count minus one.
    append_le<uint64_t>(data.size(), meta);
    append_le<uint64_t>(ref.byte_range.start, meta);
    append_le<uint64_t>(ref.first_ordinal, meta);
    append_le<uint32_t>(range_slope, meta);
    append_le<uint32_t>(ordinal_slope, meta);
    meta.push_back(ordinal_width);
    meta.push_back(range_width);
    append_le<uint16_t>(static_cast<uint16_t>(k - 1), meta);
    // Range and ordinal residuals interleaved, least significant bit first; each store block's
    // bits start on a byte boundary.
    BitPacker bits;
    for (uint64_t i = 1; i <= k; ++i) {
      // Point k carries the last end, so k range residuals but only k - 1 ordinal residuals are
      // written. For k = 3 the bit order is range 1, ordinal 1, range 2, ordinal 2, range 3.
      const uint64_t s = i < k ? range_points[i - 1].second : t;
      bits.write(s - uint64_t{range_slope} * i + shift_of(range_width), range_width, data);
      if (i < k) {
        bits.write(
            ordinal_points[i - 1].second - uint64_t{ordinal_slope} * i + shift_of(ordinal_width),
            ordinal_width, data);
      }
    }
    bits.flush(data);
  }
  std::vector<uint8_t> out(8 + meta.size() + data.size());
  write_le<uint64_t>(meta.size(), out.data());
  std::copy(meta.begin(), meta.end(), out.begin() + 8);
  std::copy(data.begin(), data.end(), out.begin() + 8 + static_cast<ptrdiff_t>(meta.size()));
  return out;
}

// Reads the fixed-size header of one run; the caller keeps store_block below num_store_blocks.
BlockAddressStore::Header BlockAddressStore::header(size_t store_block) const {
  const uint8_t* p = meta_.data() + store_block * kHeaderLen;
  return Header{read_le<uint64_t>(p),
                read_le<uint64_t>(p + 8),
                read_le<uint64_t>(p + 16),
                read_le<uint32_t>(p + 24),
                read_le<uint32_t>(p + 28),
                p[32],
                p[33],
                read_le<uint16_t>(p + 34)};
}

// Checks every header before the store is used, so later reads can rely on each data offset, width
// and entry count. The length of each run's bits is checked per read instead.
std::optional<BlockAddressStore> BlockAddressStore::open(SharedBytes meta, SharedBytes data) {
  BlockAddressStore store;
  store.meta_ = std::move(meta);
  store.data_ = std::move(data);
  for (size_t b = 0; b < store.num_store_blocks(); ++b) {
    const Header h = store.header(b);
    // The reader takes residuals from one 8-byte word: widths over 56 cannot be decoded.
    if (h.data_offset > store.data_.len() || h.range_width == 0 || h.range_width > 56 ||
        h.ordinal_width == 0 || h.ordinal_width > 56 || h.num_entries_minus_one >= kBlockLen) {
      return std::nullopt;
    }
  }
  return store;
}

// Entry i = 0 is the reference start and ordinal. Every entry's end is the range value of point i
// + 1, at bit i * w. For i ≥ 1, the start comes from point i at bit (i - 1) * w. Returns nothing
// when i is past the run or the data is too short for the bits needed.
std::optional<BlockAddress> BlockAddressStore::entry(const Header& h, uint64_t i) const {
  const uint64_t k = uint64_t{h.num_entries_minus_one} + 1;
  if (i >= k) return std::nullopt;
  const auto data = data_.span().subspan(static_cast<size_t>(h.data_offset));
  const uint64_t w = uint64_t{h.range_width} + h.ordinal_width;
  const uint64_t needed_bits = i * w + h.range_width;
  if (data.size() < (needed_bits + 7) / 8) return std::nullopt;
  const uint64_t rshift = shift_of(h.range_width);
  const uint64_t end = h.ref_start + read_bits(data, i * w, h.range_width) +
                       uint64_t{h.range_slope} * (i + 1) - rshift;
  if (i == 0) return BlockAddress{{h.ref_start, end}, h.ref_ordinal};
  const uint64_t start = h.ref_start + read_bits(data, (i - 1) * w, h.range_width) +
                         uint64_t{h.range_slope} * i - rshift;
  const auto ordinal = relative_ordinal(h, i);
  if (!ordinal) return std::nullopt;
  return BlockAddress{{start, end}, h.ref_ordinal + *ordinal};
}

// Valid only for i ≥ 1: entry 0 has no ordinal residual, and i - 1 would wrap.
std::optional<uint64_t> BlockAddressStore::relative_ordinal(const Header& h, uint64_t i) const {
  const auto data = data_.span().subspan(static_cast<size_t>(h.data_offset));
  const uint64_t w = uint64_t{h.range_width} + h.ordinal_width;
  const uint64_t bit = (i - 1) * w + h.range_width;
  if (data.size() < (bit + h.ordinal_width + 7) / 8) return std::nullopt;
  return read_bits(data, bit, h.ordinal_width) + uint64_t{h.ordinal_slope} * i -
         shift_of(h.ordinal_width);
}

// Ids past the last run give nothing, as do ids past the entry count of a shorter last run.
std::optional<BlockAddress> BlockAddressStore::block_address(uint64_t block_id) const {
  const uint64_t store_block = block_id / kBlockLen;
  if (store_block >= num_store_blocks()) return std::nullopt;
  return entry(header(static_cast<size_t>(store_block)), block_id % kBlockLen);
}

// Two binary searches: first over run headers for the last run whose reference ordinal is not
// above ordinal, then over entries 1..k-1 of that run. first ends one above the number of
// qualifying entries, so first - 1 is the last entry at or below the target. Example: relative
// ordinals 10, 20, 30 with target 25 give first = 3, so entry 2. An ordinal below the first
// reference maps to block 0, and an entry whose bits cannot be read counts as above the target.
uint64_t BlockAddressStore::locate_ordinal(uint64_t ordinal) const {
  const size_t m = num_store_blocks();
  if (m == 0) return 0;
  // The last store block whose first ordinal is not above `ordinal`.
  size_t lo = 0, hi = m;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (header(mid).ref_ordinal <= ordinal) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const Header h = header(lo);
  if (ordinal <= h.ref_ordinal) return lo * kBlockLen;
  const uint64_t target = ordinal - h.ref_ordinal;
  // Entries 1..k-1 whose relative first ordinal is not above the target.
  uint64_t first = 1, count = h.num_entries_minus_one;
  while (count > 0) {
    const uint64_t step = count / 2;
    const auto rel = relative_ordinal(h, first + step);
    if (rel && *rel <= target) {
      first += step + 1;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  return lo * kBlockLen + (first - 1);
}

// The whole block area as one block starting at ordinal 0.
SSTableIndex SSTableIndex::single_block(uint64_t block_area_len) {
  SSTableIndex index;
  index.repr_ = BlockAddress{{0, block_area_len}, 0};
  return index;
}

// The index area is the transducer's fst_len bytes, then the store exactly as
// serialize_block_address_store wrote it: a u64 meta length, meta, data. Each length is checked
// against what remains before splitting.
IoResult<SSTableIndex> SSTableIndex::open_v3(SharedBytes index_area, uint64_t fst_len) {
  if (fst_len > index_area.len() || index_area.len() - fst_len < 8) {
    return IoFail(sstable_corruption());
  }
  auto [fst_bytes, rest] = index_area.split(static_cast<size_t>(fst_len));
  const uint64_t meta_len = read_le<uint64_t>(rest.data());
  rest.advance(8);
  if (meta_len > rest.len()) return IoFail(sstable_corruption());
  auto [meta, data] = rest.split(static_cast<size_t>(meta_len));
  auto fst = Fst::open(std::move(fst_bytes));
  if (!fst) return IoFail(sstable_corruption());
  auto store = BlockAddressStore::open(std::move(meta), std::move(data));
  if (!store) return IoFail(sstable_corruption());
  SSTableIndex index;
  index.repr_ = V3{std::make_shared<const Fst>(std::move(*fst)), std::move(*store)};
  return index;
}

// A v2 index is itself a run of prefix-compressed entries whose values are block addresses. Each
// key is rebuilt from the kept part of the previous key plus the suffix. A shared prefix longer
// than the previous key, or any read error, is corruption.
IoResult<SSTableIndex> SSTableIndex::open_v2(SharedBytes index_area) {
  SSTableEntryReader<BlockAddressValueReader> entries(std::move(index_area));
  std::vector<BlockMeta> blocks;
  std::vector<uint8_t> key;
  while (entries.advance()) {
    if (entries.common_prefix_len() > key.size()) return IoFail(sstable_corruption());
    key.resize(static_cast<size_t>(entries.common_prefix_len()));
    const auto suffix = entries.suffix();
    key.insert(key.end(), suffix.begin(), suffix.end());
    blocks.push_back(BlockMeta{key, entries.value()});
  }
  if (entries.error()) return IoFail(sstable_corruption());
  SSTableIndex index;
  index.repr_ = std::move(blocks);
  return index;
}

// Returns the first block whose index key is at least key; because index keys bound their blocks'
// keys from above, this is the only block that can hold key. Returns nothing when key is above
// every index key. The single form answers 0 for any key. The v3 path takes the first transducer
// entry at or after key, whose value is the block id.
IoResult<std::optional<uint64_t>> SSTableIndex::locate_key(std::span<const uint8_t> key) const {
  if (std::holds_alternative<BlockAddress>(repr_)) return std::optional<uint64_t>(0);
  if (const auto* blocks = std::get_if<std::vector<BlockMeta>>(&repr_)) {
    auto it = std::partition_point(blocks->begin(), blocks->end(), [&](const BlockMeta& b) {
      return std::lexicographical_compare(b.index_key.begin(), b.index_key.end(), key.begin(),
                                          key.end());
    });
    if (it == blocks->end()) return std::optional<uint64_t>();
    return std::optional<uint64_t>(static_cast<uint64_t>(it - blocks->begin()));
  }
  const V3& v3 = std::get<V3>(repr_);
  FstStream stream = v3.fst->range(Bound::included(key), Bound::unbounded());
  if (stream.advance()) return std::optional<uint64_t>(stream.value());
  if (auto e = stream.error()) return IoFail(sstable_corruption());
  return std::optional<uint64_t>();
}

// The last block whose first ordinal is not above ordinal, or 0 when there is none.
uint64_t SSTableIndex::locate_ordinal(uint64_t ordinal) const {
  if (std::holds_alternative<BlockAddress>(repr_)) return 0;
  if (const auto* blocks = std::get_if<std::vector<BlockMeta>>(&repr_)) {
    auto it = std::partition_point(blocks->begin(), blocks->end(), [&](const BlockMeta& b) {
      return b.block_addr.first_ordinal <= ordinal;
    });
    return it == blocks->begin() ? 0 : static_cast<uint64_t>(it - blocks->begin()) - 1;
  }
  return std::get<V3>(repr_).store.locate_ordinal(ordinal);
}

// The single form returns its one address for any id, including ids past it.
std::optional<BlockAddress> SSTableIndex::block_address(uint64_t block_id) const {
  if (const auto* single = std::get_if<BlockAddress>(&repr_)) return *single;
  if (const auto* blocks = std::get_if<std::vector<BlockMeta>>(&repr_)) {
    if (block_id >= blocks->size()) return std::nullopt;
    return (*blocks)[static_cast<size_t>(block_id)].block_addr;
  }
  return std::get<V3>(repr_).store.block_address(block_id);
}

// Read errors from locate_key pass through; a key above every block gives no address.
IoResult<std::optional<BlockAddress>> SSTableIndex::block_address_for_key(
    std::span<const uint8_t> key) const {
  auto block = locate_key(key);
  if (!block) return IoFail(block.error());
  if (!*block) return std::optional<BlockAddress>();
  return block_address(**block);
}

}  // namespace vantrel
