/*
 * Gathers serialised documents into a block buffer and records where each one starts. Once the
 * estimated size passes `block_size_`, the buffer gets its offset table and document count
 * appended and goes to a compressor. That compressor is either called inline or fed through a
 * compressor thread; `open` sets exactly one of `inline_` and `thread_`. `stack` and `close` both
 * send the pending block first, so blocks reach the output in document order.
 */
#include "engine/store/store_writer.h"

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/schema/stored_document.h"

namespace vantrel {

IoResult<StoreWriter> StoreWriter::open(std::unique_ptr<TerminatingWrite> out,
                                        DocStoreCompressor compressor, uint64_t block_size,
                                        bool dedicated_thread) {
  StoreWriter writer(compressor, block_size);
  auto block_compressor = std::make_unique<StoreCompressor>(std::move(out), compressor);
  if (dedicated_thread) {
    auto thread = CompressorThread::start(std::move(block_compressor));
    if (!thread) return IoFail(thread.error());
    writer.thread_ = std::move(*thread);
  } else {
    writer.inline_ = std::move(block_compressor);
  }
  return writer;
}

IoResult<void> StoreWriter::store_bytes(std::span<const uint8_t> doc) {
  // The offset is taken before the bytes are appended, so it is this document's start within the
  // block.
  doc_pos_.push_back(static_cast<uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), doc.begin(), doc.end());
  return after_document();
}

IoResult<void> StoreWriter::store_document(const VantrelDocument& doc, const Schema& schema) {
  return store_with(
      [&](std::vector<uint8_t>& block) { return serialize_stored_document(doc, schema, block); });
}

// With `block_size_` 16, "aaaa" gives 4+8=12 and stays, while "bbbbbbbb" then gives 12+16=28 and
// sends a two-document block.
IoResult<void> StoreWriter::after_document() {
  // 8 bytes per document, although a start offset takes 4: the estimate the format was sized by.
  if (current_block_.size() + 8 * static_cast<uint64_t>(doc_pos_.size()) > block_size_) {
    return send_current_block();
  }
  return {};
}

IoResult<void> StoreWriter::send_current_block() {
  // Counting documents, not bytes: a block of zero-length documents still holds documents.
  if (doc_pos_.empty()) return {};
  const size_t docs_len = current_block_.size();
  // Block layout: documents, then a little-endian u32 start per document, then the count; "ab",
  // "", "cde" gives starts 0, 2, 2 and count 3.
  for (uint32_t pos : doc_pos_) append_le<uint32_t>(pos, current_block_);
  append_le<uint32_t>(static_cast<uint32_t>(doc_pos_.size()), current_block_);
  const auto num_docs = static_cast<uint32_t>(doc_pos_.size());
  IoResult<void> r;
  if (inline_) {
    r = inline_->compress_block(current_block_, num_docs);
  } else {
    r = thread_->send(CompressMessage{current_block_, num_docs});
  }
  if (!r) {
    // Only the appended table is trimmed, keeping the documents and `doc_pos_`, so a retry
    // rebuilds the table once.
    current_block_.resize(docs_len);
    return r;
  }
  current_block_.clear();
  doc_pos_.clear();
  return {};
}

IoResult<void> StoreWriter::stack(StoreReader reader) {
  // Blocks are appended as they are, so they must decompress with this store's compressor.
  VANTREL_ASSERT(reader.compressor() == compressor_,
                 "assertion failed: stacked store must use the writer's compressor");
  if (auto r = send_current_block(); !r) return r;
  if (inline_) return inline_->stack(reader);
  return thread_->send(StackMessage{std::move(reader)});
}

IoResult<void> StoreWriter::close() && {
  if (auto r = send_current_block(); !r) return r;
  if (inline_) {
    auto compressor = std::move(inline_);
    return compressor->close();
  }
  auto thread = std::move(thread_);
  return thread->close();
}

}  // namespace vantrel
