// Reads a finished store file: finds a document's block through the skip index, decompresses it
// (keeping recent blocks in a shared cache) and hands out the document's serialised bytes as a
// view into the block. Copies of a `StoreReader` share the file, the skip index and the cache, so
// one reader serves every thread of a searcher.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/common/bitset.h"
#include "engine/common/file_slice.h"
#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/core/result.h"
#include "engine/store/block_cache.h"
#include "engine/store/compressors.h"
#include "engine/store/index/skip_index.h"

namespace vantrel {

class RawDocIterator;

// The last 28 bytes of a store file before the common footer.
struct DocStoreFooter {
  static constexpr size_t kSizeInBytes = 28;
  static constexpr uint32_t kVersion = 1;

  uint64_t skip_index_offset = 0;
  DocStoreCompressor compressor = DocStoreCompressor::None;

  void serialize(std::vector<uint8_t>& out) const;
};

class StoreReader {
 public:
  // `store_reader_open`: `store_file` is the body of the file (common footer removed);
  // `cache_num_blocks` 0 disables the cache.
  static IoResult<StoreReader> open(const FileSlice& store_file, size_t cache_num_blocks);

  // `read_stored_doc_bytes`: the serialised document, sharing the decompressed block.
  Result<SharedBytes> read_stored_doc_bytes(uint32_t doc_id) const;

  // `skip_index_seek`.
  IoResult<std::optional<Checkpoint>> skip_index_seek(uint32_t doc_id) const {
    return inner_->skip_index.seek(doc_id);
  }
  // `store_reader_read_block`: the decompressed block of a layer-0 checkpoint.
  IoResult<SharedBytes> read_block(const Checkpoint& checkpoint) const;
  // `block_doc_range`: the byte range of the document at `pos` inside a decompressed block.
  static Result<std::pair<size_t, size_t>> block_doc_range(const SharedBytes& block, uint32_t pos);

  // The layer-0 checkpoints, one per block, in order.
  LayerCursor checkpoints() const { return inner_->skip_index.checkpoints(); }
  // The whole data area (every compressed block), for stacking.
  IoResult<SharedBytes> data_area_bytes() const { return inner_->data.read_bytes(); }
  uint64_t data_area_len() const { return inner_->data.len(); }
  DocStoreCompressor compressor() const { return inner_->compressor; }
  CacheStats cache_stats() const { return inner_->cache.stats(); }

  // `iter_raw_stored_docs`: the alive documents in id order; without `alive` every document.
  RawDocIterator iter_raw_stored_docs(std::optional<ReadOnlyBitSet> alive) const;

 private:
  struct Inner {
    Inner(DocStoreCompressor c, FileSlice d, SkipIndex s, size_t cache_size)
        : compressor(c), data(std::move(d)), skip_index(std::move(s)), cache(cache_size) {}
    DocStoreCompressor compressor;
    FileSlice data;
    SkipIndex skip_index;
    mutable BlockCache cache;
  };
  explicit StoreReader(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

// Walks a store's documents in id order, skipping deleted ones. A block that cannot be read
// gives an error for each of its documents without ending the walk. A damaged skip index gives
// one error item and ends the walk, since the documents it no longer describes cannot be found.
// `error` keeps the first error met, so a caller that copies documents (the store merge) can tell
// a complete walk from a damaged one after the last item.
class RawDocIterator {
 public:
  // `next_raw_stored_doc`: none at the end.
  std::optional<Result<SharedBytes>> next();
  const std::optional<VantrelError>& error() const { return error_; }

 private:
  friend class StoreReader;
  RawDocIterator(StoreReader reader, std::optional<ReadOnlyBitSet> alive);
  void load_current_block();
  std::optional<Result<SharedBytes>> fail(VantrelError e);

  StoreReader reader_;
  std::optional<ReadOnlyBitSet> alive_;
  uint32_t next_doc_ = 0;
  uint32_t end_doc_ = 0;
  LayerCursor cursor_;
  std::optional<Checkpoint> current_;
  std::optional<SharedBytes> block_;
  std::optional<VantrelError> block_error_;
  uint32_t pos_ = 0;
  // Set when the checkpoints are damaged: reported by the first step, which ends the walk.
  std::optional<VantrelError> skip_index_error_;
  std::optional<VantrelError> error_;
};

}  // namespace vantrel
