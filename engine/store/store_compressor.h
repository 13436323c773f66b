// The back half of a store writer: compresses finished blocks, appends them to the file, builds
// the skip index and, at close, writes the skip index and the footer. Runs inline on the writer's
// thread or on the compressor thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/writer.h"
#include "engine/store/compressors.h"
#include "engine/store/index/skip_index_builder.h"

namespace vantrel {

class StoreReader;

class StoreCompressor {
 public:
  StoreCompressor(std::unique_ptr<TerminatingWrite> out, DocStoreCompressor compressor)
      : compressor_(compressor), out_(std::move(out)) {}

  // `store_compressor_compress_block`: `block` is the decompressed block (documents, start
  // offsets, count); `num_docs` must not be 0.
  IoResult<void> compress_block(std::span<const uint8_t> block, uint32_t num_docs);
  // `store_compressor_stack`: appends every block of a store written with the same compressor.
  IoResult<void> stack(const StoreReader& reader);
  // `store_compressor_close`: skip index, footer, then terminates the output.
  IoResult<void> close();

 private:
  IoResult<void> write(std::span<const uint8_t> bytes);
  IoResult<void> compress_block_into(std::span<const uint8_t> block);
  void register_checkpoint(const Checkpoint& checkpoint);

  DocStoreCompressor compressor_;
  uint32_t first_doc_in_block_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<uint8_t> scratch_;
  std::unique_ptr<TerminatingWrite> out_;
  uint64_t written_ = 0;
};

}  // namespace vantrel
