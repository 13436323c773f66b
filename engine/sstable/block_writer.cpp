/*
 * Writes sorted-table blocks through a buffer that counts every byte it accepts. Because of that
 * count, `written()` gives block offsets before the bytes reach the target. `write_block` writes a
 * 4-byte length word (payload plus one, for the flag byte), the flag and the payload. The payload
 * is the value section followed by the key section, stored raw or as a zstd frame. The block's
 * byte range comes from the counter before and after writing.
 */
#include "engine/sstable/block_writer.h"

#include <zstd.h>

#include <memory>

#include "engine/common/endian.h"

namespace vantrel {

IoResult<void> CountingBufferedWriter::write_out() {
  if (buffer_.empty()) return {};
  auto r = target_.write_all(buffer_);
  // The buffer is cleared even when the target fails, so the same bytes are not written twice.
  buffer_.clear();
  return r;
}

IoResult<void> CountingBufferedWriter::write_all(std::span<const uint8_t> bytes) {
  // Flushes first when the new bytes would overflow the buffer, so output keeps its order.
  if (buffer_.size() + bytes.size() > kCapacity) {
    if (auto r = write_out(); !r) return r;
  }
  // Writes of at least 8192 bytes go straight to the target. The buffer is already empty at this
  // point, either after the flush above or because it could not have held anything.
  if (bytes.size() >= kCapacity) {
    if (auto r = target_.write_all(bytes); !r) return r;
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // Buffered bytes are counted too, so offsets reflect what will be written.
  written_ += bytes.size();
  return {};
}

IoResult<void> CountingBufferedWriter::flush() {
  if (auto r = write_out(); !r) return r;
  return target_.flush();
}

IoResult<ByteRange> SSTableBlockWriter::write_block(std::vector<uint8_t>& values,
                                                    std::vector<uint8_t>& keys) {
  const uint64_t start = out_.written();
  const size_t total = values.size() + keys.size();
  auto write_header = [&](size_t payload_len, uint8_t flag) {
    uint8_t header[5];
    // The +1 counts the flag byte, which the reader subtracts again.
    write_le<uint32_t>(static_cast<uint32_t>(payload_len + 1), header);
    header[4] = flag;
    return out_.write_all(std::span<const uint8_t>(header, 5));
  };
  IoResult<void> r;
  // For example, 2000 value bytes and 48 key bytes give 2048 bytes, which are written raw. One
  // more byte sends them through zstd.
  if (total <= kCompressionThreshold) {
    r = write_header(total, 0);
    if (r) r = out_.write_all(values);
    if (r) r = out_.write_all(keys);
  } else {
    // The payload is assembled in `values`; `keys` then receives the frame.
    values.insert(values.end(), keys.begin(), keys.end());
    // The compress bound covers the worst-case frame size.
    keys.resize(ZSTD_compressBound(values.size()));
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    const size_t compressed = ZSTD_compressCCtx(ctx.get(), keys.data(), keys.size(), values.data(),
                                                values.size(), kZstdLevel);
    if (ZSTD_isError(compressed)) {
      values.clear();
      keys.clear();
      return IoFail(IoError::custom(IoErrorKind::Other, ZSTD_getErrorName(compressed)));
    }
    // Compression is kept only when it saves at least one byte. Otherwise the assembled `values`,
    // which now holds both sections, is written raw.
    if (compressed < total) {
      r = write_header(compressed, 1);
      if (r) r = out_.write_all(std::span<const uint8_t>(keys.data(), compressed));
    } else {
      r = write_header(total, 0);
      if (r) r = out_.write_all(values);
    }
  }
  values.clear();
  keys.clear();
  if (!r) return IoFail(r.error());
  // The end is the counter after this block, though some of its bytes may still sit in the buffer.
  return ByteRange{start, out_.written()};
}

}  // namespace vantrel
