// `SegmentUpdater`: the bookkeeping of an index writer's segments. Every change of the registers
// (a segment added, a commit, the end of a merge) runs as a job on its single "segment_updater"
// thread, so jobs never race each other; merges run on its four "merge_thread_{}" threads and hand
// their results back as updater jobs. It also holds the active index meta (the last one loaded or
// saved), the merge policy, the merge inventory and the killed flag the writer's teardown sets.
//
// Ownership: the writer (and tests) hold the record through a `std::shared_ptr`; indexing workers
// hold further references but are joined before the writer lets go of its own. Jobs queued on
// the two pools refer to the record without owning it: the record joins the merge pool and then
// the updater pool before anything else of it goes, so it is never released on one of its own
// threads and every queued job runs while the record is whole.
//
// For merges, callable from merge threads: `submit_merge`, `segment_manager().mergeable_segments`,
// `start_merge_entries`, `end_merge_registers`, `load_active_meta`, `save_index_meta`,
// `is_killed` and `schedule_segment_update`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/common/sync.h"
#include "engine/common/thread_pool.h"
#include "engine/core/result.h"
#include "engine/index/future_result.h"
#include "engine/index/index.h"
#include "engine/index/index_meta.h"
#include "engine/indexer/delete_queue.h"
#include "engine/indexer/merge_operation.h"
#include "engine/indexer/merge_policy.h"
#include "engine/indexer/segment_entry.h"
#include "engine/indexer/segment_manager.h"
#include "engine/indexer/stamper.h"

namespace vantrel {

inline constexpr const char* kSegmentUpdaterKilledText = "Segment updater killed";
inline constexpr const char* kUpdaterSpawnFailedText = "Failed to spawn segment updater thread";
inline constexpr const char* kMergeSpawnFailedText = "Failed to spawn segment merging thread";
inline constexpr size_t kMergeThreads = 4;

class SegmentUpdater {
 public:
  SegmentUpdater(const SegmentUpdater&) = delete;
  SegmentUpdater& operator=(const SegmentUpdater&) = delete;
  // Joins the pools (merges first: they queue their ends on the updater thread).
  ~SegmentUpdater();

  const Index& index() const { return index_; }
  SegmentManager& segment_manager() { return segment_manager_; }
  Stamper& stamper() { return *stamper_; }
  MergeInventory& merge_operations() { return merge_operations_; }
  const MergeInventory& merge_operations() const { return merge_operations_; }

  // A killed updater accepts no job and writes no meta; nothing revives it.
  bool is_killed() const { return killed_.load(std::memory_order_acquire); }
  void kill() { killed_.store(true, std::memory_order_release); }

  // `load_active_meta`: the meta most recently loaded or saved.
  std::shared_ptr<const IndexMeta> load_active_meta() const;
  void set_active_meta(std::shared_ptr<const IndexMeta> meta);

  std::shared_ptr<const MergePolicy> merge_policy() const;
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);

  // Runs every queued job, then joins both pools; later jobs are refused. Only the record's owner
  // calls it, on its own thread (never from a job).
  void join_pools();

  // Queue `run` on the updater thread, or on the merge pool. False (nothing queued) once the
  // pools are joined.
  bool submit(std::function<void()> run);
  bool submit_merge(std::function<void()> run);

 private:
  friend Result<std::shared_ptr<SegmentUpdater>> create_segment_updater(const Index&, SharedStamper,
                                                                        const DeleteCursor&);
  SegmentUpdater(std::shared_ptr<const IndexMeta> active_meta,
                 std::unique_ptr<ThreadPool> updater_pool, std::unique_ptr<ThreadPool> merge_pool,
                 Index index, const std::vector<SegmentMeta>& committed, const DeleteCursor& cursor,
                 SharedStamper stamper);
  bool submit_to(std::unique_ptr<ThreadPool> SegmentUpdater::*pool, std::function<void()> run);

  mutable PoisonableRwLock<std::shared_ptr<const IndexMeta>> active_meta_;
  // Held only to queue a job or to take a pool out for joining, never while a pool is joined:
  // a job that queues another job must not wait for the join it runs inside.
  std::mutex pools_mutex_;
  std::unique_ptr<ThreadPool> updater_pool_;
  std::unique_ptr<ThreadPool> merge_pool_;
  Index index_;
  SegmentManager segment_manager_;
  mutable PoisonableRwLock<std::shared_ptr<const MergePolicy>> merge_policy_;
  std::atomic<bool> killed_{false};
  SharedStamper stamper_;
  MergeInventory merge_operations_;
};

using SharedSegmentUpdater = std::shared_ptr<SegmentUpdater>;

// Loads the committed segments into the committed register (each with a copy of `cursor`),
// starts both pools, reads the active meta and installs `LogMergePolicy`.
Result<SharedSegmentUpdater> create_segment_updater(const Index& index, SharedStamper stamper,
                                                    const DeleteCursor& cursor);

// Queues `job` on the updater thread. A killed updater drops the job and answers
// `kSegmentUpdaterKilledText`; a job that ends without an answer gives `kSegmentUpdaterFallback`.
template <class T>
FutureResult<T> schedule_segment_update(SegmentUpdater& updater, std::function<Result<T>()> job) {
  if (updater.is_killed()) {
    return FutureResult<T>::ready(Error(VantrelError::system_error(kSegmentUpdaterKilledText)));
  }
  auto [sender, future] = FutureResult<T>::pending(kSegmentUpdaterFallback);
  // The pool's jobs are copyable functions; the sender and the job are shared so that whichever
  // copy runs (or the last to go, when none runs) settles the future exactly once.
  auto shared_sender = std::make_shared<std::optional<FutureSender<T>>>(std::move(sender));
  auto shared_job = std::make_shared<std::function<Result<T>()>>(std::move(job));
  updater.submit([shared_sender, shared_job]() {
    auto job = std::move(*shared_job);
    *shared_job = nullptr;
    Result<T> result = job();
    job = nullptr;  // what the job carries goes before the waiter wakes
    std::move(**shared_sender).send(std::move(result));
    shared_sender->reset();
  });
  return std::move(future);
}

// `add_segment_job`, on the updater thread: registers `entry` as uncommitted and looks for merges.
Result<void> add_segment_job(SegmentUpdater& updater, SegmentEntry entry);

// `commit_job`, on the updater thread: advances every entry's deletes to `opstamp`, commits the
// registers, saves the meta, collects garbage (only after the meta was written) and looks for
// merges. Returns `opstamp`.
Result<Opstamp> commit_job(SegmentUpdater& updater, Opstamp opstamp,
                           std::optional<std::string> payload);

// Writes "meta.json" from the committed register (segments by decreasing `max_doc`) and makes it
// the active meta. A killed updater writes nothing and succeeds; `written` says which happened.
Result<void> save_index_meta(SegmentUpdater& updater, Opstamp opstamp,
                             std::optional<std::string> payload, bool* written = nullptr);

// Asks the merge policy for candidates among the segments no merge holds, uncommitted and
// committed apart, and starts each as a merge job on the merge pool (merge_job.h). Takes one
// opstamp. On the updater thread.
void consider_merges(SegmentUpdater& updater);

// Blocks until no merge operation is alive.
void wait_until_no_merge(const SegmentUpdater& updater);

}  // namespace vantrel
