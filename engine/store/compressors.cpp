/*
 * Maps codec ids and names to DocStoreCompressor and turns a block into its stored form and back.
 * None copies the bytes both ways. Lz4 writes a little-endian u32 of the raw length in front of
 * the LZ4 block, and decoding checks that length against the most the compressed bytes could
 * expand to before it sizes the output.
 */
#include "engine/store/compressors.h"

#include <lz4.h>

#include <limits>

#include "engine/common/endian.h"

namespace vantrel {

namespace {

// An LZ4 block cannot expand by more than 255 output bytes per input byte (a match length is
// extended 255 bytes per extra byte); the constant covers the literals of the last sequence.
constexpr uint64_t kLz4MaxRatio = 255;
constexpr uint64_t kLz4Slack = 64;

}  // namespace

// Ids 0 and 1 match the enum values that compressor_id writes; any other byte gives no codec.
std::optional<DocStoreCompressor> compressor_from_id(uint8_t id) {
  switch (id) {
    case 0:
      return DocStoreCompressor::None;
    case 1:
      return DocStoreCompressor::Lz4;
    default:
      return std::nullopt;
  }
}

const char* compressor_name(DocStoreCompressor c) {
  // Every value other than Lz4 is named "none".
  return c == DocStoreCompressor::Lz4 ? "lz4" : "none";
}

std::optional<DocStoreCompressor> compressor_from_name(std::string_view name) {
  if (name == "none") return DocStoreCompressor::None;
  if (name == "lz4") return DocStoreCompressor::Lz4;
  return std::nullopt;
}

IoResult<void> compress_block(DocStoreCompressor c, std::span<const uint8_t> block,
                              std::vector<uint8_t>& out) {
  out.clear();
  if (c == DocStoreCompressor::None) {
    out.assign(block.begin(), block.end());
    return {};
  }
  // LZ4 takes int lengths and has a largest input; a bigger block is refused before any cast to
  // int.
  if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return IoFail(IoError::custom(IoErrorKind::InvalidData, "block too large for lz4"));
  }
  const int src_len = static_cast<int>(block.size());
  const int bound = LZ4_compressBound(src_len);
  // Room for the 4-byte length prefix plus LZ4's worst-case output for this input.
  out.resize(4 + static_cast<size_t>(bound));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                           reinterpret_cast<char*>(out.data() + 4), src_len, bound);
  if (written <= 0 && src_len > 0) {
    return IoFail(IoError::custom(IoErrorKind::InvalidData, "lz4 compression failed"));
  }
  write_le<uint32_t>(static_cast<uint32_t>(block.size()), out.data());
  // Trims to the prefix plus the bytes LZ4 actually wrote.
  out.resize(4 + static_cast<size_t>(written));
  return {};
}

IoResult<void> decompress_block(DocStoreCompressor c, std::span<const uint8_t> stored,
                                std::vector<uint8_t>& out) {
  out.clear();
  if (c == DocStoreCompressor::None) {
    out.assign(stored.begin(), stored.end());
    return {};
  }
  if (stored.size() < 4) {
    return IoFail(
        IoError::custom(IoErrorKind::InvalidData, "lz4 block shorter than its length prefix"));
  }
  const uint32_t n = read_le<uint32_t>(stored.data());
  const auto compressed = stored.subspan(4);
  // E.g. 10 compressed bytes may state at most 10 * 255 + 64 = 2614 bytes; anything larger is
  // refused before out.resize, so a damaged prefix cannot reserve up to 4 GiB. The int checks keep
  // both lengths within what LZ4 accepts.
  if (static_cast<uint64_t>(n) > compressed.size() * kLz4MaxRatio + kLz4Slack ||
      n > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      compressed.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return IoFail(IoError::custom(IoErrorKind::InvalidData,
                                  "lz4 block states a length its data cannot decode to"));
  }
  out.resize(n);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(compressed.size()), static_cast<int>(n));
  // A negative result means malformed input or output past n; out is cleared so no partial block
  // is left.
  if (got < 0) {
    out.clear();
    return IoFail(IoError::custom(IoErrorKind::InvalidData, "lz4 block is malformed"));
  }
  // Fewer bytes than the prefix stated means the block does not decode to its declared size.
  if (static_cast<uint32_t>(got) < n) {
    out.clear();
    return IoFail(IoError::custom(IoErrorKind::InvalidData,
                                  "doc store block not completely decompressed, data corruption"));
  }
  return {};
}

}  // namespace vantrel
