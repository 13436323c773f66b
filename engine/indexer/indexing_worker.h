// The indexing worker: the thread body an index writer starts ("thrd-vantrel-index{n}"). It turns
// the batches of the writer's operation channel into segments: it fills a segment writer until its
// memory reaches the budget minus 1,000,000 bytes or the channel closes, finalizes the segment,
// applies the deletes queued while it filled, and hands it to the segment updater, waiting until
// the updater has registered it before taking more documents. It ends when the channel is closed
// and drained (a commit, the writer's finishing or its teardown).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/core/result.h"
#include "engine/index/index.h"
#include "engine/indexer/delete_queue.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/segment_updater.h"

namespace vantrel {

// What a worker owns from its start to its end.
struct IndexingWorker {
  OperationReceiver receiver;
  KillGuard kill_guard;
  SharedSegmentUpdater segment_updater;
  DeleteCursor delete_cursor;
  size_t memory_budget = 0;
  Index index;
};

// Non-empty batches read from one receiver copy, with the next one peeked: a segment ends
// between batches, never inside one, and the batch after the cut starts the next segment.
class BatchStream {
 public:
  explicit BatchStream(OperationReceiver receiver) : receiver_(std::move(receiver)) {}
  // The next non-empty batch without taking it; none once the channel is closed and drained.
  const OperationBatch* peek();
  std::optional<OperationBatch> next();

 private:
  OperationReceiver receiver_;
  std::optional<OperationBatch> peeked_;
};

// The segment is cut once the memory in use reaches this.
size_t flush_threshold(size_t memory_budget);

// The thread body: `index_document_batches`, its result the thread's result.
Result<void> run_indexing_worker(IndexingWorker worker);
// The worker loop; success once the channel is closed and drained (the kill guard disarmed).
Result<void> index_document_batches(IndexingWorker& worker);
// Builds one segment from `batches` and hands it to the updater. Success without registering
// anything when the updater was killed meanwhile.
Result<void> write_segment(size_t memory_budget, Segment segment, BatchStream& batches,
                           SegmentUpdater& updater, DeleteCursor delete_cursor);

}  // namespace vantrel
