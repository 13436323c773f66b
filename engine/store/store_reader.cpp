/*
 * Reads a document store from its body, which holds a data area of compressed blocks, then a skip
 * index, then a fixed-size footer. open splits these parts using the footer's skip index offset
 * and checks the version and compressor. read_stored_doc_bytes seeks the checkpoint for a
 * document, gets its decompressed block through read_block's cache, and cuts the document out with
 * block_doc_range. RawDocIterator instead walks every checkpoint in order: it checks that they
 * tile the ids from 0 before it yields anything, checks each block's document count as the block
 * is loaded, and skips documents missing from the alive set.
 */
#include "engine/store/store_reader.h"

#include <fmt/format.h>

#include "engine/common/endian.h"

namespace vantrel {

namespace {

VantrelError corrupted(std::string comment) {
  return VantrelError::data_corrupted(DataCorruption::comment_only(std::move(comment)));
}

}  // namespace

// Layout: a 4-byte version, an 8-byte skip index offset, a 1-byte compressor id and 15 zero bytes,
// 28 bytes in all, which open reads back at the same offsets.
void DocStoreFooter::serialize(std::vector<uint8_t>& out) const {
  append_le<uint32_t>(kVersion, out);
  append_le<uint64_t>(skip_index_offset, out);
  out.push_back(compressor_id(compressor));
  out.insert(out.end(), 15, 0);
}

IoResult<StoreReader> StoreReader::open(const FileSlice& store_file, size_t cache_num_blocks) {
  if (store_file.len() < DocStoreFooter::kSizeInBytes) {
    return IoFail(IoError::custom(
        IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).",
                    store_file.len())));
  }
  // body is everything before the footer: the data area, followed by the skip index.
  auto [body, footer_slice] = store_file.split_from_end(DocStoreFooter::kSizeInBytes);
  auto footer = footer_slice.read_bytes();
  if (!footer) return IoFail(footer.error());
  const uint32_t version = read_le<uint32_t>(footer->data());
  const uint64_t skip_index_offset = read_le<uint64_t>(footer->data() + 4);
  const uint8_t id = (*footer)[12];
  if (version != DocStoreFooter::kVersion) {
    return IoFail(IoError::invalid_data(fmt::format("actual doc store version: {}, expected: {}", version,
                                           DocStoreFooter::kVersion)));
  }
  const auto compressor = compressor_from_id(id);
  if (!compressor) return IoFail(IoError::invalid_data(fmt::format("unknown compressor id {}", id)));
  // An offset equal to the body length is allowed and leaves an empty skip area.
  if (skip_index_offset > body.len()) {
    return IoFail(IoError::invalid_data("doc store skip index offset is past the end of the file"));
  }
  auto [data, skip_area_slice] = body.split(static_cast<size_t>(skip_index_offset));
  auto skip_area = skip_area_slice.read_bytes();
  if (!skip_area) return IoFail(skip_area.error());
  auto skip_index = SkipIndex::open(std::move(*skip_area));
  if (!skip_index) return IoFail(skip_index.error());
  return StoreReader(std::make_shared<const Inner>(*compressor, std::move(data),
                                                   std::move(*skip_index), cache_num_blocks));
}

IoResult<SharedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  BlockCache& cache = inner_->cache;
  // Blocks are cached under the offset where they begin in the data area.
  const uint64_t key = checkpoint.byte_start;
  // A zero-capacity cache is never looked up, but the miss is still counted.
  if (cache.capacity() > 0) {
    if (auto hit = cache.get(key)) {
      cache.count_hit();
      return std::move(*hit);
    }
  }
  cache.count_miss();
  // Checkpoint offsets come from the file, so the range is checked before reading.
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > inner_->data.len()) {
    return IoFail(IoError::invalid_data("doc store block lies outside the data area"));
  }
  auto stored = inner_->data.read_bytes_slice(static_cast<size_t>(checkpoint.byte_start),
                                              static_cast<size_t>(checkpoint.byte_end));
  if (!stored) return IoFail(stored.error());
  std::vector<uint8_t> decompressed;
  if (auto r = decompress_block(inner_->compressor, stored->span(), decompressed); !r) {
    return IoFail(r.error());
  }
  SharedBytes block = SharedBytes::from_vector(std::move(decompressed));
  // The block is cached decompressed, so a hit skips both the read and the decompression.
  cache.put(key, block);
  return block;
}

Result<std::pair<size_t, size_t>> StoreReader::block_doc_range(const SharedBytes& block,
                                                               uint32_t pos) {
  const size_t len = block.len();
  // A block read from its end: a 4-byte document count, before it count 4-byte start offsets, and
  // before those the documents.
  if (len < 4) return Error(corrupted("doc store block is shorter than its document count"));
  const uint32_t count = read_le<uint32_t>(block.data() + len - 4);
  if (pos >= count) {
    return Error(VantrelError::internal_error("Attempted to read doc from wrong block"));
  }
  // Computed in 64 bits so a huge count cannot wrap; a count of 3 in a 100-byte block gives a
  // 16-byte table starting at 84.
  const uint64_t table_len = 4 + 4 * static_cast<uint64_t>(count);
  if (table_len > len) {
    return Error(corrupted("doc store block offset table does not fit in its block"));
  }
  const size_t table_start = len - static_cast<size_t>(table_len);
  const uint8_t* table = block.data() + table_start;
  const size_t start = read_le<uint32_t>(table + 4 * static_cast<size_t>(pos));
  // The last document ends where the offset table begins, at 84 in the example above.
  const size_t end =
      pos + 1 < count ? read_le<uint32_t>(table + 4 * (static_cast<size_t>(pos) + 1)) : table_start;
  if (start > end || end > table_start) {
    return Error(corrupted("doc store block offsets are out of range"));
  }
  return std::make_pair(start, end);
}

Result<SharedBytes> StoreReader::read_stored_doc_bytes(uint32_t doc_id) const {
  auto checkpoint = skip_index_seek(doc_id);
  if (!checkpoint) return Error(VantrelError::io(checkpoint.error()));
  // The empty store's seek gives an empty range: no document to look up either.
  if (!*checkpoint || doc_id >= (*checkpoint)->doc_end) {
    return Error(VantrelError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc_id)));
  }
  auto block = read_block(**checkpoint);
  if (!block) return Error(VantrelError::io(block.error()));
  // The position inside the block is the id minus the checkpoint's first id: doc 10 in a block
  // starting at 9 is position 1.
  auto range = block_doc_range(*block, doc_id - (*checkpoint)->doc_start);
  if (!range) return Error(range.error());
  return block->slice(range->first, range->second);
}

RawDocIterator StoreReader::iter_raw_stored_docs(std::optional<ReadOnlyBitSet> alive) const {
  return RawDocIterator(*this, std::move(alive));
}

RawDocIterator::RawDocIterator(StoreReader reader, std::optional<ReadOnlyBitSet> alive)
    : reader_(std::move(reader)), alive_(std::move(alive)) {
  // The walk trusts positions inside a block to follow from the checkpoints, so they must tile
  // the documents from 0 without gaps; a cursor that stops on a damaged block must not pass for
  // the end of the store.
  LayerCursor all = reader_.checkpoints();
  std::optional<Checkpoint> previous;
  while (auto c = all.next()) {
    // The first checkpoint must start at document 0 and byte 0, and each later one must follow the
    // one before it.
    const bool tiles = previous ? c->follows(*previous) : c->doc_start == 0 && c->byte_start == 0;
    if (!tiles) {
      all = LayerCursor();
      skip_index_error_ = VantrelError::io(
          IoError::custom(IoErrorKind::InvalidData, "doc store skip index is corrupted"));
      break;
    }
    // end_doc_ ends up as the last tiled doc_end, which is the bound next() walks to.
    end_doc_ = c->doc_end;
    previous = c;
  }
  if (all.corrupted()) {
    skip_index_error_ = VantrelError::io(
        IoError::custom(IoErrorKind::InvalidData, "doc store skip index is corrupted"));
  }
  if (skip_index_error_) {
    // With a broken skip index, next() yields the error once and then ends.
    end_doc_ = 0;
    return;
  }
  // A fresh cursor for the walk itself, because the check above used up the first one.
  cursor_ = reader_.checkpoints();
  current_ = cursor_.next();
  load_current_block();
}

void RawDocIterator::load_current_block() {
  block_.reset();
  block_error_.reset();
  if (!current_) return;
  auto block = reader_.read_block(*current_);
  if (!block) {
    block_error_ = VantrelError::io(
        IoError::custom(block.error().kind(), "error when reading block in doc store"));
    return;
  }
  // A block holding another number of documents than its checkpoint says would shift every
  // document after it, so the count is checked once per block here.
  const uint64_t expected = current_->doc_end - current_->doc_start;
  const uint64_t count =
      block->len() >= 4 ? read_le<uint32_t>(block->data() + block->len() - 4) : 0;
  // A block too short to hold a count is rejected here as well, and its count is shown as 0.
  if (block->len() < 4 || count != expected) {
    block_error_ = corrupted(
        fmt::format("doc store block holds {} documents where its checkpoint {} expects {}", count,
                    current_->debug(), expected));
    return;
  }
  block_ = std::move(*block);
}

std::optional<Result<SharedBytes>> RawDocIterator::fail(VantrelError e) {
  // error_ keeps only the first error, while every error is still returned to the caller.
  if (!error_) error_ = e;
  return Result<SharedBytes>(Error(std::move(e)));
}

std::optional<Result<SharedBytes>> RawDocIterator::next() {
  if (skip_index_error_) {
    VantrelError e = std::move(*skip_index_error_);
    // Reset so the next call reaches the loop, which ends at once because end_doc_ is 0.
    skip_index_error_.reset();
    return fail(std::move(e));
  }
  while (next_doc_ < end_doc_) {
    // This is a loop, so a checkpoint covering no documents is passed over; each move loads that
    // checkpoint's block and restarts the position at 0.
    while (current_ && next_doc_ >= current_->doc_end) {
      current_ = cursor_.next();
      load_current_block();
      pos_ = 0;
    }
    const bool is_alive = !alive_ || alive_->contains(next_doc_);
    // The position counts deleted documents too, because the block still holds them.
    const uint32_t pos = pos_++;
    ++next_doc_;
    // A deleted document is skipped without looking at its block, so a block holding only deleted
    // documents reports no error.
    if (!is_alive) continue;
    if (!current_) {
      return fail(corrupted(
          "the current checkpoint in the doc store iterator is none, this should never happen"));
    }
    // A block that failed to load fails every live document in it until the next block is loaded.
    if (block_error_) return fail(*block_error_);
    auto range = StoreReader::block_doc_range(*block_, pos);
    if (!range) return fail(range.error());
    return Result<SharedBytes>(block_->slice(range->first, range->second));
  }
  // Reached once next_doc_ gets to end_doc_.
  return std::nullopt;
}

}  // namespace vantrel
