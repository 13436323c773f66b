// Reading a term's positions; see position_reader.h.
#include "engine/postings/position_reader.h"

#include <algorithm>

#include "engine/bitpacker/block_codec128.h"
#include "engine/common/vint.h"

namespace vantrel {

namespace {

const BlockCodec128& codec() {
  // One codec is built on first use and shared by every reader; initialising a function-local
  // static is thread-safe.
  static const BlockCodec128 instance;
  return instance;
}

}  // namespace

Result<PositionReader> PositionReader::open(SharedBytes term_positions) {
  std::span<const uint8_t> cursor = term_positions.span();
  // read_vint consumes the count from the cursor, so what remains starts at the width bytes.
  auto num_blocks = read_vint(cursor);
  if (!num_blocks) return Error(VantrelError::io(num_blocks.error()));
  // The n width bytes must all lie in the remaining data before they are sliced.
  if (*num_blocks > cursor.size()) {
    return Error(VantrelError::data_corrupted(
        DataCorruption::comment_only("Position block widths past the end of the data")));
  }
  const size_t head = term_positions.len() - cursor.size();
  const size_t n = static_cast<size_t>(*num_blocks);
  PositionReader reader;
  reader.widths_ = term_positions.slice(head, head + n);
  reader.data_ = term_positions.slice_from(head + n);
  uint64_t packed = 0;
  // Every width is checked against the codec limit and the packed lengths are summed, so open
  // already proves that the n blocks fit in the data. load_block relies on this.
  for (size_t i = 0; i < n; ++i) {
    if (reader.widths_[i] > kCodecMaxBits) {
      return Error(VantrelError::data_corrupted(
          DataCorruption::comment_only("Position block width above 32")));
    }
    packed += packed_block_len(reader.widths_[i]);
  }
  if (packed > reader.data_.len()) {
    return Error(VantrelError::data_corrupted(
        DataCorruption::comment_only("Position blocks past the end of the data")));
  }
  // Every VInt of the tail ends with one byte that has its high bit set.
  const auto tail = reader.data_.span().subspan(static_cast<size_t>(packed));
  // Each tail value ends in a byte with the high bit set. With n=1 and tail bytes 0x05 0x83 0x81,
  // there are 128+2 = 130 positions.
  reader.num_positions_ = uint64_t{n} * POSTINGS_BLOCK_LEN +
                          static_cast<uint64_t>(std::count_if(
                              tail.begin(), tail.end(), [](uint8_t b) { return (b & 0x80) != 0; }));
  return reader;
}

void PositionReader::fail(std::string comment) {
  if (!error_)
    error_ = VantrelError::data_corrupted(DataCorruption::comment_only(std::move(comment)));
}

bool PositionReader::load_block(uint64_t block) {
  // A read behind the anchor restarts the width walk from block 0 and offset 0.
  if (block < anchor_block_) {
    anchor_block_ = 0;
    anchor_offset_ = 0;
  }
  const size_t num_packed = widths_.len();
  // Skip whole blocks up to the one wanted; widths and offsets were checked at open.
  while (anchor_block_ < block && anchor_block_ < num_packed) {
    anchor_offset_ += packed_block_len(widths_[static_cast<size_t>(anchor_block_)]);
    ++anchor_block_;
  }
  if (anchor_block_ != block) {
    fail("Position read past the last position block");
    return false;
  }
  std::span<const uint8_t> in = data_.span().subspan(static_cast<size_t>(anchor_offset_));
  // Blocks below num_packed are bit-packed 128-value blocks. Block num_packed is the VInt tail,
  // decoded until its bytes run out.
  if (block < num_packed) {
    codec().unpack(in, widths_[static_cast<size_t>(block)],
                   std::span<uint32_t, POSTINGS_BLOCK_LEN>(buffer_));
    loaded_len_ = POSTINGS_BLOCK_LEN;
  } else {
    loaded_len_ = 0;
    while (!in.empty()) {
      // This check fails before a 129th value would be written past the buffer.
      if (loaded_len_ == POSTINGS_BLOCK_LEN) {
        fail("Position tail of more than 128 values");
        return false;
      }
      auto value = read_vint_u32(in);
      if (!value) {
        fail("Truncated position tail");
        return false;
      }
      buffer_[loaded_len_++] = *value;
    }
  }
  loaded_block_ = block;
  return true;
}

void PositionReader::read(uint64_t position, std::span<uint32_t> out) {
  // The output is zeroed first, so any failure below leaves zeros in the positions it did not
  // copy.
  std::fill(out.begin(), out.end(), 0u);
  if (error_) return;
  // position is tested first so the subtraction cannot wrap. Comparing against the remainder
  // avoids overflowing position+size.
  if (position > num_positions_ || out.size() > num_positions_ - position) {
    return fail("Position read past the last position");
  }
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t p = position + done;
    // For example, position 130 is block 1, slot 2.
    const uint64_t block = p / POSTINGS_BLOCK_LEN;
    if (loaded_block_ != block && !load_block(block)) return;
    const size_t in_block = static_cast<size_t>(p % POSTINGS_BLOCK_LEN);
    // This guards a loaded block that holds fewer values than the position count promised.
    if (in_block >= loaded_len_) return fail("Position read past the last position");
    // The copy takes the rest of the block or the rest of out. Three values read from position 127
    // take 1 from block 0 and then 2 from block 1.
    const size_t n = std::min(out.size() - done, loaded_len_ - in_block);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(in_block), n,
                out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
}

}  // namespace vantrel
