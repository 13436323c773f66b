// The indexing worker; see indexing_worker.h.
#include "engine/indexer/indexing_worker.h"

#include <utility>
#include <vector>

#include "engine/common/panic.h"
#include "engine/indexer/segment_deletes.h"
#include "engine/indexer/segment_writer.h"

namespace vantrel {

namespace {
constexpr size_t kFlushMargin = 1'000'000;
}  // namespace

size_t flush_threshold(size_t memory_budget) {
  return memory_budget > kFlushMargin ? memory_budget - kFlushMargin : 0;
}

const OperationBatch* BatchStream::peek() {
  while (!peeked_) {
    std::optional<OperationBatch> batch = receiver_.recv();
    if (!batch) return nullptr;
    if (!batch->empty()) peeked_ = std::move(batch);
  }
  return &*peeked_;
}

std::optional<OperationBatch> BatchStream::next() {
  if (peek() == nullptr) return std::nullopt;
  return std::exchange(peeked_, std::nullopt);
}

Result<void> run_indexing_worker(IndexingWorker worker) { return index_document_batches(worker); }

Result<void> index_document_batches(IndexingWorker& worker) {
  for (;;) {
    BatchStream batches(worker.receiver);
    const OperationBatch* first = batches.peek();
    if (first == nullptr) {
      worker.kill_guard.disarm();
      return {};
    }
    VANTREL_ASSERT(!first->empty(), "assertion failed: !batch.is_empty()");
    // Deletes issued before the segment's first document cannot concern it.
    worker.delete_cursor.skip_to(first->front().opstamp);
    Segment segment = new_segment(worker.index);
    VANTREL_TRY(write_segment(worker.memory_budget, std::move(segment), batches,
                              *worker.segment_updater, worker.delete_cursor));
  }
}

Result<void> write_segment(size_t memory_budget, Segment segment, BatchStream& batches,
                           SegmentUpdater& updater, DeleteCursor delete_cursor) {
  auto writer = new_segment_writer(memory_budget, segment);
  if (!writer) return Error(std::move(writer.error()));
  const size_t threshold = flush_threshold(memory_budget);
  while (std::optional<OperationBatch> batch = batches.next()) {
    for (AddOperation& operation : *batch) VANTREL_TRY(writer->add_document(std::move(operation)));
    // Checked per batch, not per document: a batch never straddles two segments.
    if (writer->mem_usage() >= threshold) break;
  }
  // A writer being torn down registers nothing; the unfinished files are left to garbage
  // collection.
  if (updater.is_killed()) return {};

  const uint32_t max_doc = writer->max_doc();
  VANTREL_ASSERT(max_doc > 0, "assertion failed: max_doc > 0");
  auto doc_opstamps = finalize_segment(std::move(*writer));
  if (!doc_opstamps) return Error(std::move(doc_opstamps.error()));
  segment_with_max_doc(segment, max_doc);
  auto alive = apply_deletes_to_segment(segment, delete_cursor, *doc_opstamps);
  if (!alive) return Error(std::move(alive.error()));
  // The store is final now; its temporary file may be collected.
  segment.meta.set_temp_store_in_use(false);

  // The record goes to the register with the entry: a worker still holding it after the
  // registration would keep the segment's files from the collection at the end of a merge that
  // the registration starts.
  SegmentEntry entry{std::move(segment.meta), std::move(*alive), std::move(delete_cursor)};
  SegmentUpdater* target = &updater;
  auto shared_entry = std::make_shared<SegmentEntry>(std::move(entry));
  return wait_future_result(
      schedule_segment_update<void>(updater, [target, shared_entry]() -> Result<void> {
        return add_segment_job(*target, std::move(*shared_entry));
      }));
}

}  // namespace vantrel
