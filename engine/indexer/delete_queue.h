// The delete queue: deletes cannot touch immutable segments when they are issued, so the index
// writer appends each one here, stamped with its opstamp, and every party that applies deletes
// later (each indexing worker, each segment entry of the updater, the copies made for commits and
// merges) reads the queue through its own `DeleteCursor`, at its own pace.
//
// Operations are published in immutable blocks linked forward. A cursor moves inside a block
// without locking; only at a block's end does it lock that block's link, and when nothing follows
// yet it publishes everything pushed since the last publication as the next block. The queue
// itself owns no block: each block is owned by the cursors in it and by the block before it, so a
// block goes as soon as the last cursor has left it and no earlier block reaches it.
//
//   DeleteQueue queue;
//   DeleteCursor cursor = queue.open_delete_cursor();
//   queue.push(DeleteOperation{opstamp, std::move(weight)});
//   for (cursor.skip_to(first); const DeleteOperation* op = cursor.current(); cursor.advance()) {
//     ...                                   // op->target->for_each_unscored(...)
//   }
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/indexer/operation.h"
#include "engine/query/query.h"

namespace vantrel {

struct DeleteOperation {
  Opstamp opstamp = 0;
  // The compiled, scoring-free query whose matching documents are deleted.
  std::unique_ptr<Weight> target;
};

class DeleteCursor;

namespace delete_queue_detail {
struct QueueState;
struct DeleteBlock;
}  // namespace delete_queue_detail

// A shared handle: copies are the same queue.
class DeleteQueue {
 public:
  DeleteQueue();

  // Appends to the operations not yet published.
  void push(DeleteOperation operation);

  // A cursor after every published operation and before every pending one (pending operations
  // are published ahead of it).
  DeleteCursor open_delete_cursor() const;

 private:
  std::shared_ptr<delete_queue_detail::QueueState> state_;
};

// One reader's position in the queue. Copies stand at the same place and then move on their own.
class DeleteCursor {
 public:
  // `delete_cursor_peek`: true when the cursor stands on an operation, moving first into the next
  // block when its own is used up (publishing pending operations when no block follows yet).
  bool peek();

  // The operation under the cursor, or null at the end of the queue. Valid while the cursor (or a
  // copy behind it) stays in its block.
  const DeleteOperation* current();

  // Steps past the current operation; false (not moving) at the end of the queue.
  bool advance();

  // Advances past every operation stamped before `target`.
  void skip_to(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<delete_queue_detail::DeleteBlock> block, size_t position)
      : block_(std::move(block)), position_(position) {}

  std::shared_ptr<delete_queue_detail::DeleteBlock> block_;
  size_t position_ = 0;
};

}  // namespace vantrel
