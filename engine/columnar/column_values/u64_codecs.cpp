/*
 * Opens and writes the Bitpacked, Linear and BlockwiseLinear codecs of u64 values, each payload
 * starting with serialized ColumnStats. Each opener checks that the packed bytes can hold every
 * value at its bit width before building a reader, so later reads stay within the bytes. Each
 * writer is one template fed through `for_each`, built from either a replay source or a span, and
 * streams packed values through a BufferedPacker. Range queries on bitpacked data map value bounds
 * to packed quotients; the other readers decode each position and compare.
 */
#include "engine/columnar/column_values/u64_codecs.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/common/endian.h"

namespace vantrel {

namespace {

// Widths the unpacker reads: 0 to 56 and 64.
bool valid_width(uint32_t num_bits) { return num_bits <= 56 || num_bits == 64; }

// Rounds bits up to whole bytes: 10 values at 3 bits are 30 bits, so 4 bytes.
uint64_t packed_len(uint64_t num_values, uint32_t num_bits) {
  return (num_values * num_bits + 7) / 8;
}

// Consumes the width byte only when one is there; an empty cursor is UnexpectedEof and a width the
// unpacker cannot read is InvalidData.
IoResult<uint8_t> read_width(std::span<const uint8_t>& cursor) {
  if (cursor.empty()) return IoFail(IoError::unexpected_eof());
  const uint8_t num_bits = cursor[0];
  cursor = cursor.subspan(1);
  if (!valid_width(num_bits)) {
    return IoFail(IoError::invalid_data(fmt::format("Invalid bit width {}", num_bits)));
  }
  return num_bits;
}

IoError short_packed_data() { return IoError::invalid_data("Packed values shorter than their count"); }

// The SharedBytes of `payload` from where `cursor` stands to its end.
SharedBytes rest_of(const SharedBytes& payload, std::span<const uint8_t> cursor) {
  // The cursor must be a tail of the payload's span, so its remaining size gives the offset to
  // slice from.
  return payload.slice_from(payload.len() - cursor.size());
}

// The scan of the codecs without a packed-domain search.
template <class Get>
void scan_range(const Get& get, uint32_t num_values, uint64_t low, uint64_t high, uint32_t start,
                uint32_t end, std::vector<uint32_t>& output) {
  // Appends matches to `output` without clearing it, and clamps `end` to the value count.
  const uint32_t stop = std::min(end, num_values);
  for (uint32_t p = start; p < stop; ++p) {
    const uint64_t v = get(p);
    if (low <= v && v <= high) output.push_back(p);
  }
}

// Packs values into a buffer that goes out in large writes; the first write error sticks.
class BufferedPacker {
 public:
  // The buffer drains only once it reaches kChunk, so a write can push it a little past; the extra
  // reserve leaves room for that.
  explicit BufferedPacker(Write& out) : out_(out) { buffer_.reserve(kChunk + 16); }
  void write(uint64_t value, uint8_t num_bits) {
    packer_.write(value, num_bits, buffer_);
    if (buffer_.size() >= kChunk) drain();
  }
  // Flushes the bits of a partly filled last byte before the final drain; the result is the first
  // write error, if any.
  IoResult<void> finish() {
    packer_.flush(buffer_);
    drain();
    return result_;
  }

 private:
  static constexpr size_t kChunk = 1 << 16;
  void drain() {
    // After an error the buffer is still cleared, so later values are dropped and not written.
    if (result_ && !buffer_.empty()) result_ = out_.write_all(buffer_);
    buffer_.clear();
  }
  Write& out_;
  BitPacker packer_;
  std::vector<uint8_t> buffer_;
  IoResult<void> result_;
};

}  // namespace

// Only bytes 0 to 2 name a codec; `bytes` is advanced past the byte only when it is accepted.
IoResult<CodecType> read_codec_type(SharedBytes& bytes) {
  if (bytes.is_empty() || bytes[0] > 2) {
    return IoFail(IoError::invalid_data("Failed to read codec type"));
  }
  CodecType codec = static_cast<CodecType>(bytes[0]);
  bytes.advance(1);
  return codec;
}

// ---- Bitpacked ----------------------------------------------------------------------------------

BitpackedReader::BitpackedReader(ColumnStats stats, SharedBytes data)
    : stats_(stats), data_(std::move(data)), unpacker_(bits_for(stats.amplitude())) {}

void BitpackedReader::get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start,
                                                  uint32_t end,
                                                  std::vector<uint32_t>& output) const {
  // Queries that cannot match clear `output` and return early.
  end = std::min(end, stats_.num_rows);
  if (low > high || high < stats_.min_value || low > stats_.max_value || start >= end) {
    output.clear();
    return;
  }
  // Bounds become quotients (v - min) / gcd, rounding the low bound up. Example: min 100, gcd 10,
  // low 125, high 160 give from 25, packed_low 3 (value 130) and packed_high 6 (value 160).
  const uint64_t from = std::max(low, stats_.min_value) - stats_.min_value;
  const uint64_t packed_low = from / stats_.gcd + (from % stats_.gcd != 0 ? 1 : 0);
  const uint64_t packed_high = (high - stats_.min_value) / stats_.gcd;
  unpacker_.unpack_u32_batch(packed_low, packed_high, start, end, data_.span(), output);
}

IoResult<BitpackedReader> open_bitpacked_values(SharedBytes payload) {
  std::span<const uint8_t> cursor = payload.span();
  auto stats = ColumnStats::deserialize(cursor);
  if (!stats) return IoFail(stats.error());
  SharedBytes data = rest_of(payload, cursor);
  // The stats decide the width, so the bytes after them must hold num_rows values at that width.
  if (packed_len(stats->num_rows, bits_for(stats->amplitude())) > data.len()) {
    return IoFail(short_packed_data());
  }
  return BitpackedReader(*stats, std::move(data));
}

// ---- Linear -------------------------------------------------------------------------------------

LinearReader::LinearReader(ColumnStats stats, Line line, uint8_t num_bits, SharedBytes data)
    : stats_(stats), line_(line), data_(std::move(data)), unpacker_(num_bits) {}

void LinearReader::get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start,
                                               uint32_t end, std::vector<uint32_t>& output) const {
  // Linear data has no packed-domain search, so each position in range is decoded through get and
  // compared.
  scan_range([this](uint32_t p) { return get(p); }, stats_.num_rows, low, high, start, end, output);
}

IoResult<LinearReader> open_linear_values(SharedBytes payload) {
  std::span<const uint8_t> cursor = payload.span();
  auto stats = ColumnStats::deserialize(cursor);
  if (!stats) return IoFail(stats.error());
  auto line = Line::deserialize(cursor);
  if (!line) return IoFail(line.error());
  // Unlike Bitpacked, the width is stored after the line instead of being derived from the stats.
  auto num_bits = read_width(cursor);
  if (!num_bits) return IoFail(num_bits.error());
  SharedBytes data = rest_of(payload, cursor);
  if (packed_len(stats->num_rows, *num_bits) > data.len()) return IoFail(short_packed_data());
  return LinearReader(*stats, *line, *num_bits, std::move(data));
}

// ---- BlockwiseLinear ----------------------------------------------------------------------------

BlockwiseLinearReader::BlockwiseLinearReader(ColumnStats stats,
                                             std::shared_ptr<const std::vector<Block>> blocks,
                                             SharedBytes data)
    : stats_(stats), blocks_(std::move(blocks)), data_(std::move(data)) {}

void BlockwiseLinearReader::get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start,
                                                        uint32_t end,
                                                        std::vector<uint32_t>& output) const {
  const uint32_t stop = std::min(end, stats_.num_rows);
  uint32_t p = start;
  // Block by block, so the block lookup is paid once per 512 positions.
  while (p < stop) {
    const size_t k = p / kBlockwiseLinearBlockLen;
    if (k >= blocks_->size()) break;
    const Block& block = (*blocks_)[k];
    // data_offset is in bytes: a full block of 512 values at b bits takes 64 * b bytes.
    const std::span<const uint8_t> data = data_.span().subspan(block.data_offset);
    const uint32_t block_start = static_cast<uint32_t>(k) * kBlockwiseLinearBlockLen;
    // Computed in 64 bits so block_start + 512 cannot wrap near the top of u32.
    const uint32_t block_stop =
        std::min<uint64_t>(stop, uint64_t{block_start} + kBlockwiseLinearBlockLen);
    for (; p < block_stop; ++p) {
      const uint32_t j = p - block_start;
      // Undoes the writer in reverse order: residual plus line gives the quotient, which times gcd
      // plus min gives the value.
      const uint64_t v =
          (block.unpacker.get(j, data) + block.line.eval(j)) * stats_.gcd + stats_.min_value;
      if (low <= v && v <= high) output.push_back(p);
    }
  }
}

IoResult<BlockwiseLinearReader> open_blockwise_linear_values(SharedBytes payload) {
  std::span<const uint8_t> cursor = payload.span();
  auto stats = ColumnStats::deserialize(cursor);
  if (!stats) return IoFail(stats.error());
  SharedBytes rest = rest_of(payload, cursor);
  if (rest.len() < 4) return IoFail(IoError::unexpected_eof());
  // The metadata length sits in the last 4 bytes, little-endian, and the packed bytes run from the
  // stats to the start of the metadata.
  const uint64_t meta_len = read_le<uint32_t>(rest.data() + rest.len() - 4);
  if (meta_len > rest.len() - 4) {
    return IoFail(IoError::invalid_data("Block metadata length beyond its bytes"));
  }
  const size_t packed_end = rest.len() - 4 - static_cast<size_t>(meta_len);
  SharedBytes packed = rest.slice(0, packed_end);
  std::span<const uint8_t> meta = rest.span().subspan(packed_end, static_cast<size_t>(meta_len));

  // Rounds up, so a final partial block gets its own record.
  const uint64_t num_blocks =
      (uint64_t{stats->num_rows} + kBlockwiseLinearBlockLen - 1) / kBlockwiseLinearBlockLen;
  auto blocks = std::make_shared<std::vector<BlockwiseLinearReader::Block>>();
  // Each block record takes at least 3 bytes, so the metadata bounds the allocation.
  if (num_blocks > meta.size())
    return IoFail(IoError::invalid_data("Block metadata shorter than its blocks"));
  blocks->reserve(static_cast<size_t>(num_blocks));
  uint64_t offset = 0;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    auto line = Line::deserialize(meta);
    if (!line) return IoFail(line.error());
    auto num_bits = read_width(meta);
    if (!num_bits) return IoFail(num_bits.error());
    // The last block holds only the rows left over, so its packed length is checked at its real
    // size.
    const uint64_t block_len = std::min<uint64_t>(kBlockwiseLinearBlockLen,
                                                  stats->num_rows - k * kBlockwiseLinearBlockLen);
    if (offset + packed_len(block_len, *num_bits) > packed.len()) {
      return IoFail(short_packed_data());
    }
    blocks->push_back(BlockwiseLinearReader::Block{*line, BitUnpacker(*num_bits), offset});
    // Advances by a full block's bytes; only the last block can be shorter, and nothing follows
    // it.
    offset += uint64_t{64} * *num_bits;
  }
  return BlockwiseLinearReader(*stats, std::move(blocks), std::move(packed));
}

// ---- Writers ------------------------------------------------------------------------------------

namespace {

// The writers take their values from `for_each(fn)`, which calls fn on every value in order: a
// replay source, or a plain loop over values in memory, where a per-value std::function call
// would cost more than the packing.

template <class ForEach>
IoResult<void> write_bitpacked(const ColumnStats& stats, const ForEach& for_each, Write& out) {
  // Stats come first, then each value as (v - min) / gcd at the width its amplitude needs.
  if (auto r = stats.serialize(out); !r) return r;
  const DividerU64 divider(stats.gcd);
  const uint8_t num_bits = bits_for(stats.amplitude());
  const uint64_t min_value = stats.min_value;
  BufferedPacker packer(out);
  for_each([&](uint64_t v) { packer.write(divider.divide(v - min_value), num_bits); });
  return packer.finish();
}

template <class ForEach>
IoResult<void> write_linear(const ColumnStats& stats, const Line& line, uint8_t num_bits,
                            const ForEach& for_each, Write& out) {
  // The header is assembled in memory and written at once. Residuals are raw values minus the line
  // at their position, packed at the caller's `num_bits`, which must hold every residual.
  std::vector<uint8_t> header;
  stats.serialize(header);
  line.serialize(header);
  header.push_back(num_bits);
  if (auto r = out.write_all(header); !r) return r;
  BufferedPacker packer(out);
  uint32_t i = 0;
  for_each([&](uint64_t v) { packer.write(v - line.eval(i++), num_bits); });
  return packer.finish();
}

// Values are gathered in blocks of 512. Each block is normalized by min and gcd, fitted with its
// own line and packed at the width of its largest residual, while its line and width go to the
// metadata.
template <class ForEach>
IoResult<void> write_blockwise_linear(const ColumnStats& stats, const ForEach& for_each,
                                      Write& out) {
  if (auto r = stats.serialize(out); !r) return r;
  const DividerU64 divider(stats.gcd);
  const uint64_t min_value = stats.min_value;
  BufferedPacker packer(out);
  std::vector<uint8_t> meta;
  std::vector<uint64_t> block;
  block.reserve(kBlockwiseLinearBlockLen);
  auto close_block = [&] {
    for (uint64_t& v : block) v = divider.divide(v - min_value);
    const Line line = train_line(block);
    uint64_t max_residual = 0;
    for (size_t j = 0; j < block.size(); ++j) {
      block[j] -= line.eval(static_cast<uint32_t>(j));
      max_residual = std::max(max_residual, block[j]);
    }
    const uint8_t num_bits = bits_for(max_residual);
    for (uint64_t residual : block) packer.write(residual, num_bits);
    line.serialize(meta);
    meta.push_back(num_bits);
    block.clear();
  };
  for_each([&](uint64_t v) {
    block.push_back(v);
    if (block.size() == kBlockwiseLinearBlockLen) close_block();
  });
  // A final partial block is closed with its own shorter fit.
  if (!block.empty()) close_block();
  // Packed bytes must precede the metadata, so the packer is finished first; its length is
  // appended last, where the opener reads it.
  if (auto r = packer.finish(); !r) return r;
  append_le<uint32_t>(static_cast<uint32_t>(meta.size()), meta);
  return out.write_all(meta);
}

// Captures the source by reference, so the returned callable must not outlive `values`; each call
// hands `fn` on as the source's sink.
auto each_of(const ReplaySource<uint64_t>& values) {
  return [&values](const auto& fn) { values(fn); };
}

// A direct loop over the span, with no std::function call per value.
auto each_of(std::span<const uint64_t> values) {
  return [values](const auto& fn) {
    for (uint64_t v : values) fn(v);
  };
}

}  // namespace

// Each serialize_ overload only chooses how values are walked and hands them to the shared writer.
IoResult<void> serialize_bitpacked(const ColumnStats& stats, const ReplaySource<uint64_t>& values,
                                   Write& out) {
  return write_bitpacked(stats, each_of(values), out);
}
IoResult<void> serialize_bitpacked(const ColumnStats& stats, std::span<const uint64_t> values,
                                   Write& out) {
  return write_bitpacked(stats, each_of(values), out);
}

IoResult<void> serialize_linear(const ColumnStats& stats, const Line& line, uint8_t num_bits,
                                const ReplaySource<uint64_t>& values, Write& out) {
  return write_linear(stats, line, num_bits, each_of(values), out);
}
IoResult<void> serialize_linear(const ColumnStats& stats, const Line& line, uint8_t num_bits,
                                std::span<const uint64_t> values, Write& out) {
  return write_linear(stats, line, num_bits, each_of(values), out);
}

IoResult<void> serialize_blockwise_linear(const ColumnStats& stats,
                                          const ReplaySource<uint64_t>& values, Write& out) {
  return write_blockwise_linear(stats, each_of(values), out);
}
IoResult<void> serialize_blockwise_linear(const ColumnStats& stats,
                                          std::span<const uint64_t> values, Write& out) {
  return write_blockwise_linear(stats, each_of(values), out);
}

}  // namespace vantrel
