// The merge job and the end of a merge; see merge_job.h.
#include "engine/indexer/merge_job.h"

#include <cstdint>
#include <utility>

#include "engine/indexer/segment_deletes.h"
#include "engine/indexer/segment_merger.h"
#include "engine/indexer/segment_serializer.h"
#include "engine/indexer/segment_updater.h"

namespace vantrel {

namespace {

// Writes the merged segment. Gives its entry, or none when no document is alive. The entries are
// advanced in place and released before returning: they hold the merged segments' records, and
// the end of the merge can collect those segments' files only once nothing refers to them.
Result<std::optional<SegmentEntry>> write_merged_segment(SegmentUpdater& updater,
                                                         std::vector<SegmentEntry> entries,
                                                         Opstamp target) {
  uint64_t live = 0;
  for (const SegmentEntry& entry : entries) live += entry.meta.num_docs();
  if (live == 0) return std::optional<SegmentEntry>();

  const Index& index = updater.index();
  Segment merged = new_segment(index);
  for (SegmentEntry& entry : entries) {
    Segment segment = segment_of(index, entry.meta);
    VANTREL_TRY(advance_segment_deletes(segment, entry, target, TargetBound::Below));
  }
  DeleteCursor cursor = entries.front().delete_cursor;

  uint32_t max_doc = 0;
  {
    std::vector<Segment> segments;
    segments.reserve(entries.size());
    for (const SegmentEntry& entry : entries) segments.push_back(segment_of(index, entry.meta));
    entries.clear();
    auto merger = open_segment_merger(index.schema(), index.settings(), segments);
    if (!merger) return Error(std::move(merger.error()));
    auto serializer = open_segment_serializer(merged, /*is_merge=*/true);
    if (!serializer) return Error(std::move(serializer.error()));
    auto written = merge_segments(*merger, std::move(*serializer));
    if (!written) return Error(std::move(written.error()));
    max_doc = *written;
  }
  SegmentMeta meta = track_segment_meta(index.inventory(), merged.id(), max_doc, std::nullopt,
                                        /*temp_store_in_use=*/true);
  return std::optional<SegmentEntry>(
      SegmentEntry{std::move(meta), std::nullopt, std::move(cursor)});
}

Result<MergeResult> run_merge(SegmentUpdater& updater, std::vector<SegmentEntry> entries,
                              std::shared_ptr<MergeOperation> operation) {
  // A merge that starts after the writer was torn down would be discarded anyway; the teardown
  // waits for it, so it does no work.
  if (updater.is_killed()) {
    return Error(VantrelError::system_error(kSegmentUpdaterKilledText));
  }
  auto merged = write_merged_segment(updater, std::move(entries), operation->target_opstamp);
  if (!merged) return Error(std::move(merged.error()));
  MergeResult result;
  if (*merged) result = (*merged)->meta;

  SegmentUpdater* target = &updater;
  auto ended = wait_future_result(schedule_segment_update<void>(
      updater,
      [target, operation = std::move(operation), entry = std::move(*merged)]() mutable
      -> Result<void> { return end_merge(*target, std::move(operation), std::move(entry)); }));
  if (!ended) return Error(std::move(ended.error()));
  return result;
}

}  // namespace

void merge_segments_job(MergeJob job) {
  // The end of the merge lets go of its copy of the operation on the updater thread before this
  // thread wakes, and this thread still holds the merged segment's record in its result. Were
  // that copy the last, `wait_until_no_merge` could return while the record lives, and a
  // collection made meanwhile (at the end of a later merge of the merged segment, say) would keep
  // the segment's files. So the job keeps its own copy and lets it go last.
  std::shared_ptr<MergeOperation> operation = std::move(job.operation);
  {
    auto result = run_merge(*job.updater, std::move(job.entries), operation);
    // Nobody reads the outcome: a merge's failure is reported nowhere.
    std::move(job.result).send(std::move(result));
  }
  operation.reset();
}

Result<void> end_merge(SegmentUpdater& updater, std::shared_ptr<MergeOperation> operation,
                       std::optional<SegmentEntry> merged) {
  if (merged) {
    // Deletes committed while the merge ran reached the merged segments in the registers, not in
    // the merge's copies: they are applied to the new segment before it replaces them.
    const Opstamp committed = updater.load_active_meta()->opstamp;
    const DeleteOperation* pending = merged->delete_cursor.current();
    if (pending != nullptr && pending->opstamp < committed) {
      Segment segment = segment_of(updater.index(), merged->meta);
      VANTREL_TRY(advance_segment_deletes(segment, *merged, committed, TargetBound::Below));
    }
  }
  std::shared_ptr<const IndexMeta> previous = updater.load_active_meta();
  auto kind =
      updater.segment_manager().end_merge_registers(operation->segment_ids, std::move(merged));
  if (!kind) return Error(std::move(kind.error()));
  if (*kind == RegisterKind::Committed) {
    VANTREL_TRY(save_index_meta(updater, previous->opstamp, previous->payload));
  }
  consider_merges(updater);
  previous.reset();
  (void)garbage_collect_files(updater.index());
  return {};
}

}  // namespace vantrel
