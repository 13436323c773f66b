/*
 * Appends compressed blocks of documents to the output and records each block's document and byte
 * range as a checkpoint in the skip index builder. written_ counts the bytes the output has
 * accepted and supplies every byte offset, while first_doc_in_block_ moves to each registered
 * checkpoint's doc_end, so compress_block and stack share one numbering. close comes last: it
 * writes the skip index, then a footer holding the skip index's start offset, then flushes and
 * terminates the output.
 */
#include "engine/store/store_compressor.h"

#include "engine/common/panic.h"
#include "engine/store/store_reader.h"

namespace vantrel {

IoResult<void> StoreCompressor::write(std::span<const uint8_t> bytes) {
  auto r = out_->write_all(bytes);
  // written_ moves only when the write succeeds.
  if (r) written_ += bytes.size();
  return r;
}

void StoreCompressor::register_checkpoint(const Checkpoint& checkpoint) {
  skip_index_.insert(checkpoint);
  first_doc_in_block_ = checkpoint.doc_end;
}

IoResult<void> StoreCompressor::compress_block(std::span<const uint8_t> block, uint32_t num_docs) {
  VANTREL_ASSERT(num_docs > 0, "assertion failed: num_docs_in_block > 0");
  if (auto r = compress_block_into(block); !r) return r;
  // The offset is taken before the write, so a 40-byte block written at offset 100 gets the byte
  // range 100..140.
  const uint64_t start = written_;
  if (auto r = write(scratch_); !r) return r;
  register_checkpoint(
      Checkpoint{first_doc_in_block_, first_doc_in_block_ + num_docs, start, written_});
  return {};
}

IoResult<void> StoreCompressor::compress_block_into(std::span<const uint8_t> block) {
  return vantrel::compress_block(compressor_, block, scratch_);
}

IoResult<void> StoreCompressor::stack(const StoreReader& reader) {
  // The other store's data area is appended unchanged, so its ids and offsets shift by what is
  // already written: after 10 documents and 500 bytes, {0,3,0,40} becomes {10,13,500,540}.
  const uint32_t doc_shift = first_doc_in_block_;
  const uint64_t byte_shift = written_;
  auto data = reader.data_area_bytes();
  if (!data) return IoFail(data.error());
  // Check the other store's checkpoints before writing anything: they come from a file.
  std::vector<Checkpoint> shifted;
  LayerCursor cursor = reader.checkpoints();
  Checkpoint prev{doc_shift, doc_shift, byte_shift, byte_shift};
  while (auto c = cursor.next()) {
    // The sums are in 64 bits, so an end past UINT32_MAX is caught before the narrowing below.
    const uint64_t doc_start = uint64_t{c->doc_start} + doc_shift;
    const uint64_t doc_end = uint64_t{c->doc_end} + doc_shift;
    Checkpoint s{static_cast<uint32_t>(doc_start), static_cast<uint32_t>(doc_end),
                 c->byte_start + byte_shift, c->byte_end + byte_shift};
    if (doc_end > UINT32_MAX || c->byte_end > data->len() || !s.follows(prev) ||
        s.doc_end <= s.doc_start) {
      return IoFail(IoError::custom(IoErrorKind::InvalidData,
                                    "stacked doc store has inconsistent checkpoints"));
    }
    shifted.push_back(s);
    prev = s;
  }
  // The last checkpoint must end exactly at the end of the appended data, so a store with data but
  // no checkpoints fails here.
  if (cursor.corrupted() || prev.byte_end != byte_shift + data->len()) {
    return IoFail(IoError::custom(IoErrorKind::InvalidData,
                                  "stacked doc store has inconsistent checkpoints"));
  }
  if (auto r = write(data->span()); !r) return r;
  for (const Checkpoint& c : shifted) register_checkpoint(c);
  return {};
}

IoResult<void> StoreCompressor::close() {
  const uint64_t skip_index_offset = written_;
  std::vector<uint8_t> tail = skip_index_.serialize();
  // The footer goes into the same buffer after the skip index, so both go out in one write.
  DocStoreFooter{skip_index_offset, compressor_}.serialize(tail);
  if (auto r = write(tail); !r) return r;
  if (auto r = out_->flush(); !r) return r;
  return out_->terminate();
}

}  // namespace vantrel
