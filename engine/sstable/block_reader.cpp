/*
 * Reads blocks laid out as a 4-byte little-endian word equal to the stored length plus one
 * (counting the flag byte), then a flag byte, then the stored bytes. A word below 2 marks the end.
 * `read_block` resets the payload and read position, copies raw blocks, and decompresses flag-1
 * blocks. On an end marker or an error it empties the input, so later calls return false.
 * `decompress_zstd_block` never lets its output pass 32768 times the frame length. It decodes
 * straight into a buffer of the frame's stated size when the frame gives one, and otherwise
 * streams into a doubling buffer.
 */
#include "engine/sstable/block_reader.h"

#include <zstd.h>

#include <memory>

#include "engine/common/endian.h"

namespace vantrel {

namespace {

// A zstd block needs at least 3 header bytes and 1 content byte (an RLE block) to stand for at
// most 128 KiB, so no frame expands by more than this per input byte.
constexpr uint64_t kZstdMaxRatio = 32768;

IoError zstd_error(size_t code) {
  return IoError::custom(IoErrorKind::Other, ZSTD_getErrorName(code));
}

}  // namespace

IoResult<void> decompress_zstd_block(std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  out.clear();
  // For example, a 100-byte frame may decode to at most 3,276,800 bytes.
  const uint64_t bound = frame.size() * kZstdMaxRatio;
  const unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR) {
    if (content > bound) {
      return IoFail(IoError::custom(IoErrorKind::InvalidData,
                                    "zstd frame states a size its data cannot decode to"));
    }
    // The stated size is the output size, so one call decodes the frame.
    out.resize(static_cast<size_t>(content));
    const size_t got =
        ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(got)) {
      out.clear();
      return IoFail(zstd_error(got));
    }
    out.resize(got);
    return {};
  }
  // Unknown size (or not a frame, which the decoder reports): stream into a growing buffer
  // that never passes the bound.
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  // The first buffer is 1 MiB, or the bound if that is smaller: 327,680 bytes for a 10-byte frame.
  out.resize(std::min<uint64_t>(bound, 1 << 20));
  size_t produced = 0;
  while (true) {
    ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
    const size_t r = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(r)) {
      out.clear();
      return IoFail(zstd_error(r));
    }
    produced += o.pos;
    // A result of 0 means the frame is fully decoded and flushed.
    if (r == 0) break;
    // All input is consumed and output space is left, yet the frame is unfinished, so the data
    // ends early.
    if (in.pos == in.size && o.pos < o.size) {
      out.clear();
      return IoFail(IoError::custom(IoErrorKind::Other, "zstd frame is truncated"));
    }
    // When the buffer is full it doubles, capped at the bound. Reaching the bound with more output
    // still pending is treated as damage.
    if (produced == out.size()) {
      if (out.size() >= bound) {
        out.clear();
        return IoFail(IoError::custom(IoErrorKind::InvalidData,
                                      "zstd frame decodes to more than its data can hold"));
      }
      out.resize(std::min<uint64_t>(bound, out.size() * 2));
    }
  }
  out.resize(produced);
  return {};
}

IoResult<bool> SSTableBlockReader::read_block() {
  payload_.clear();
  pos_ = 0;
  if (input_.is_empty()) return false;
  if (input_.len() < 4) {
    // Clearing the input makes every later call return false instead of reading again.
    input_ = SharedBytes();
    return IoFail(IoError::custom(IoErrorKind::UnexpectedEof, "failed to read block_len"));
  }
  const uint32_t word = read_le<uint32_t>(input_.data());
  if (word < 2) {
    input_ = SharedBytes();
    // Bytes after the end marker are dropped.
    return false;
  }
  const uint64_t stored_len = uint64_t{word} - 1;
  // `input_.len()` is at least 4 here, so the subtraction cannot wrap. The block needs the flag
  // byte plus the stored bytes.
  if (input_.len() - 4 < 1 + stored_len) {
    input_ = SharedBytes();
    return IoFail(IoError::custom(IoErrorKind::UnexpectedEof, "failed to read block content"));
  }
  const uint8_t flag = input_[4];
  const auto stored = input_.span().subspan(5, static_cast<size_t>(stored_len));
  // Only flag 1 means zstd. Any other flag value is copied as raw bytes.
  if (flag == 1) {
    if (auto r = decompress_zstd_block(stored, payload_); !r) {
      input_ = SharedBytes();
      return IoFail(r.error());
    }
  } else {
    payload_.assign(stored.begin(), stored.end());
  }
  // Skips the 4-byte word, the flag and the stored bytes, moving to the next block.
  input_.advance(5 + static_cast<size_t>(stored_len));
  return true;
}

}  // namespace vantrel
