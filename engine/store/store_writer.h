// Writes a segment's document store: serialised documents are collected into blocks of about
// `block_size` bytes; each finished block goes to the `StoreCompressor`, inline or on the
// compressor thread. The id of a document is the number of documents stored before it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/writer.h"
#include "engine/store/compressor_thread.h"
#include "engine/store/compressors.h"
#include "engine/store/store_compressor.h"
#include "engine/store/store_reader.h"

namespace vantrel {

class Schema;
class VantrelDocument;

class StoreWriter {
 public:
  // `store_writer_new`.
  static IoResult<StoreWriter> open(std::unique_ptr<TerminatingWrite> out,
                                    DocStoreCompressor compressor, uint64_t block_size,
                                    bool dedicated_thread);

  StoreWriter(StoreWriter&&) noexcept = default;
  StoreWriter& operator=(StoreWriter&&) noexcept = default;
  // Without close the file stays incomplete inline; with the thread, the thread still finishes
  // the blocks already sent and is joined here.
  ~StoreWriter() = default;

  // `store_writer_store_bytes`: one already serialised document.
  IoResult<void> store_bytes(std::span<const uint8_t> doc);

  // `store_writer_store_document`: serialises the values of the document's stored fields straight
  // into the current block, in the stored document encoding. Every field of `doc` must belong to
  // `schema`.
  IoResult<void> store_document(const VantrelDocument& doc, const Schema& schema);

  // Serialises one document straight into the current block: `serialize` appends its bytes to
  // the vector it is given. A failure leaves the block as it was.
  template <class F>
  IoResult<void> store_with(F&& serialize) {
    const size_t before = current_block_.size();
    doc_pos_.push_back(static_cast<uint32_t>(before));
    IoResult<void> r = serialize(current_block_);
    if (!r) {
      current_block_.resize(before);
      doc_pos_.pop_back();
      return r;
    }
    return after_document();
  }

  // `store_writer_stack`: appends every block of another store with the same compressor, after
  // the documents stored so far.
  IoResult<void> stack(StoreReader reader);

  DocStoreCompressor compressor() const { return compressor_; }

  // Memory held by the block being filled: its capacity plus 4 bytes per start-offset slot.
  size_t mem_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }

  // `store_writer_close`: sends the last block, writes the skip index and the footers.
  IoResult<void> close() &&;

 private:
  StoreWriter(DocStoreCompressor compressor, uint64_t block_size)
      : compressor_(compressor), block_size_(block_size) {}
  IoResult<void> after_document();
  // `store_writer_send_current_block`.
  IoResult<void> send_current_block();

  DocStoreCompressor compressor_;
  uint64_t block_size_;
  std::vector<uint8_t> current_block_;
  std::vector<uint32_t> doc_pos_;
  std::unique_ptr<StoreCompressor> inline_;   // without the dedicated thread
  std::unique_ptr<CompressorThread> thread_;  // with it
};

}  // namespace vantrel
