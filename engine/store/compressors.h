// The block codecs of the document store. Each block of a store file is compressed on its own
// with the one codec named in the file's footer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/io_error.h"

namespace vantrel {

enum class DocStoreCompressor : uint8_t {
  None = 0,
  Lz4 = 1,
};

// The id stored in the footer, and back (nothing for an unknown id).
inline uint8_t compressor_id(DocStoreCompressor c) { return static_cast<uint8_t>(c); }
std::optional<DocStoreCompressor> compressor_from_id(uint8_t id);

// The setting value: "none" or "lz4".
const char* compressor_name(DocStoreCompressor c);
std::optional<DocStoreCompressor> compressor_from_name(std::string_view name);

// Replaces `out` with the stored form of `block`. `Lz4` prefixes the LZ4 block with the u32
// decompressed length.
IoResult<void> compress_block(DocStoreCompressor c, std::span<const uint8_t> block,
                              std::vector<uint8_t>& out);

// Replaces `out` with the decompressed block. The stated length of an `Lz4` block is checked
// against what its compressed bytes can possibly expand to before anything is reserved.
IoResult<void> decompress_block(DocStoreCompressor c, std::span<const uint8_t> stored,
                                std::vector<uint8_t>& out);

}  // namespace vantrel
