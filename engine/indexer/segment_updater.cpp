// The segment updater: creation, job scheduling, the jobs that register segments and commit, the
// meta save and the search for merges. See segment_updater.h.
#include "engine/indexer/segment_updater.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "engine/common/panic.h"
#include "engine/index/segment_reader.h"
#include "engine/indexer/merge_job.h"
#include "engine/indexer/segment_deletes.h"

namespace vantrel {

namespace {
constexpr const char* kActiveMetaPoisoned = "Failed to acquire the active index meta lock.";
constexpr const char* kMergePolicyPoisoned = "Failed to acquire the merge policy lock.";
}  // namespace

SegmentUpdater::SegmentUpdater(std::shared_ptr<const IndexMeta> active_meta,
                               std::unique_ptr<ThreadPool> updater_pool,
                               std::unique_ptr<ThreadPool> merge_pool, Index index,
                               const std::vector<SegmentMeta>& committed,
                               const DeleteCursor& cursor, SharedStamper stamper)
    : active_meta_(std::move(active_meta)),
      updater_pool_(std::move(updater_pool)),
      merge_pool_(std::move(merge_pool)),
      index_(std::move(index)),
      segment_manager_(committed, cursor),
      merge_policy_(std::make_shared<const LogMergePolicy>()),
      stamper_(std::move(stamper)) {}

SegmentUpdater::~SegmentUpdater() { join_pools(); }

void SegmentUpdater::join_pools() {
  // Merge threads queue their ends on the updater thread, so they go first.
  for (auto pool : {&SegmentUpdater::merge_pool_, &SegmentUpdater::updater_pool_}) {
    std::unique_ptr<ThreadPool> taken;
    {
      std::lock_guard lock(pools_mutex_);
      taken = std::move(this->*pool);
    }
    if (taken) {
      VANTREL_ASSERT(!taken->on_pool_thread(), "a segment updater pool joined from its own thread");
      taken.reset();  // runs what is queued, then joins
    }
  }
}

bool SegmentUpdater::submit_to(std::unique_ptr<ThreadPool> SegmentUpdater::*pool,
                               std::function<void()> run) {
  std::lock_guard lock(pools_mutex_);
  return (this->*pool) != nullptr && (this->*pool)->submit(std::move(run));
}

bool SegmentUpdater::submit(std::function<void()> run) {
  return submit_to(&SegmentUpdater::updater_pool_, std::move(run));
}

bool SegmentUpdater::submit_merge(std::function<void()> run) {
  return submit_to(&SegmentUpdater::merge_pool_, std::move(run));
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_active_meta() const {
  return *active_meta_.read_or_panic(kActiveMetaPoisoned);
}

void SegmentUpdater::set_active_meta(std::shared_ptr<const IndexMeta> meta) {
  auto guard = active_meta_.write_or_panic(kActiveMetaPoisoned);
  std::swap(*guard, meta);  // the old meta goes after the lock
}

std::shared_ptr<const MergePolicy> SegmentUpdater::merge_policy() const {
  return *merge_policy_.read_or_panic(kMergePolicyPoisoned);
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  auto guard = merge_policy_.write_or_panic(kMergePolicyPoisoned);
  std::swap(*guard, policy);
}

Result<SharedSegmentUpdater> create_segment_updater(const Index& index, SharedStamper stamper,
                                                    const DeleteCursor& cursor) {
  auto committed = load_index_meta(index);
  if (!committed) return Error(std::move(committed.error()));

  auto updater_pool = ThreadPool::create("segment_updater", 1);
  if (!updater_pool) return Error(VantrelError::system_error(kUpdaterSpawnFailedText));
  auto merge_pool = ThreadPool::create("merge_thread_{}", kMergeThreads);
  if (!merge_pool) return Error(VantrelError::system_error(kMergeSpawnFailedText));

  auto active = read_meta_file(index.directory(), index.inventory());
  if (!active) return Error(std::move(active.error()));

  return SharedSegmentUpdater(new SegmentUpdater(
      std::make_shared<const IndexMeta>(std::move(*active)), std::move(*updater_pool),
      std::move(*merge_pool), clone_index_handle(index), *committed, cursor, std::move(stamper)));
}

Result<void> add_segment_job(SegmentUpdater& updater, SegmentEntry entry) {
  updater.segment_manager().add_segment(std::move(entry));
  consider_merges(updater);
  return {};
}

Result<Opstamp> commit_job(SegmentUpdater& updater, Opstamp opstamp,
                           std::optional<std::string> payload) {
  std::vector<SegmentEntry> entries = updater.segment_manager().segment_entries();
  for (SegmentEntry& entry : entries) {
    Segment segment = segment_of(updater.index(), entry.meta);
    VANTREL_TRY(advance_segment_deletes(segment, entry, opstamp));
    if (!entry.reader && entry.meta.deletes() && entry.meta.deletes()->opstamp == opstamp) {
      // A new deletes file retired the entry's reader. Reopen now, while the register's copy of
      // the old reader still holds the mappings of the segment's other files: they are shared
      // instead of unmapped with the old reader and mapped again by the next commit's deletes.
      // A failure only leaves the opening to that next commit, which reports it.
      if (auto reopened = open_segment_reader(segment_of(updater.index(), entry.meta))) {
        entry.reader = std::move(*reopened);
      }
    }
  }
  updater.segment_manager().commit_registers(std::move(entries));
  bool written = false;
  VANTREL_TRY(save_index_meta(updater, opstamp, std::move(payload), &written));
  // Files become garbage only relative to a meta on disk; without a new one, the old meta may
  // still name them.
  if (written) (void)garbage_collect_files(updater.index());
  consider_merges(updater);
  return opstamp;
}

Result<void> save_index_meta(SegmentUpdater& updater, Opstamp opstamp,
                             std::optional<std::string> payload, bool* written) {
  if (written != nullptr) *written = false;
  if (updater.is_killed()) return {};
  std::vector<SegmentMeta> metas = updater.segment_manager().committed_segment_metas();
  // Largest first, by the negated document count as a signed 32-bit key; equal counts keep the
  // register's order.
  auto key = [](const SegmentMeta& m) { return static_cast<int32_t>(0u - m.max_doc()); };
  std::stable_sort(metas.begin(), metas.end(),
                   [&](const SegmentMeta& a, const SegmentMeta& b) { return key(a) < key(b); });
  const Index& index = updater.index();
  auto meta = std::make_shared<IndexMeta>();
  meta->index_settings = index.settings();
  meta->segments = std::move(metas);
  meta->schema = index.schema();
  meta->opstamp = opstamp;
  meta->payload = std::move(payload);
  ManagedDirectory directory = index.directory();
  VANTREL_TRY(write_meta_file(*meta, directory));
  updater.set_active_meta(std::move(meta));
  if (written != nullptr) *written = true;
  return {};
}

namespace {

// Starts one merge: copies of its entries go to a merge job on the merge pool. A candidate whose
// segments are not all in one register is dropped with its operation, so its segments can be
// proposed again later; so is one the merge pool no longer takes (the updater is being joined).
void start_merge(SegmentUpdater& updater, std::shared_ptr<MergeOperation> operation) {
  VANTREL_ASSERT(!operation->segment_ids.empty(), "Segment_ids cannot be empty.");
  auto entries = updater.segment_manager().start_merge_entries(operation->segment_ids);
  if (!entries) return;  // the error is nobody's to report; the operation goes
  auto [sender, future] = FutureResult<MergeResult>::pending(kMergeFallback);
  // The pool's jobs are copyable functions: the job record is shared, and whichever copy runs
  // takes it.
  auto job = std::make_shared<MergeJob>(
      MergeJob{std::move(operation), std::move(*entries), &updater, std::move(sender)});
  updater.submit_merge([job]() { merge_segments_job(std::move(*job)); });
  // Nobody waits for a merge: `future`, the waiting side, goes here.
}

}  // namespace

void consider_merges(SegmentUpdater& updater) {
  std::unordered_set<SegmentId> in_merge;
  for (const auto& operation : updater.merge_operations().list()) {
    in_merge.insert(operation->segment_ids.begin(), operation->segment_ids.end());
  }
  MergeableSegments mergeable = updater.segment_manager().mergeable_segments(in_merge);
  std::shared_ptr<const MergePolicy> policy = updater.merge_policy();

  std::vector<std::shared_ptr<MergeOperation>> operations;
  Opstamp uncommitted_target = updater.stamper().stamp();
  for (MergeCandidate& candidate : policy->merge_candidates(mergeable.uncommitted)) {
    operations.push_back(updater.merge_operations().track(
        MergeOperation{uncommitted_target, std::move(candidate.segment_ids)}));
  }
  Opstamp committed_target = updater.load_active_meta()->opstamp;
  for (MergeCandidate& candidate : policy->merge_candidates(mergeable.committed)) {
    operations.push_back(updater.merge_operations().track(
        MergeOperation{committed_target, std::move(candidate.segment_ids)}));
  }
  for (auto& operation : operations) start_merge(updater, std::move(operation));
}

void wait_until_no_merge(const SegmentUpdater& updater) {
  updater.merge_operations().wait_until_empty();
}

}  // namespace vantrel
