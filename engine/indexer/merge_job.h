// The merge job and the end of a merge. `consider_merges` starts each merge it picks as a
// `MergeJob` on one of the segment updater's "merge_thread_{}" threads: the job brings the merged
// segments' deletes up to the merge's target opstamp on its own copies of their entries, writes one
// new segment with the segment merger, then hands the new segment's entry to `end_merge` on the
// updater thread and waits for it. `end_merge` swaps the new segment in for the merged ones and,
// when they were committed, saves "meta.json" at once under the last commit's opstamp.
//
// A merge's outcome goes to a one-shot channel nobody reads: a failed merge leaves the registers
// as they were, its partial files are left to garbage collection, and the policy may propose the
// same segments again at a later register change.
//
// The job refers to the updater without owning it: the updater joins its merge pool before it goes,
// so a job never holds (and never drops) the last reference to it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/core/result.h"
#include "engine/index/future_result.h"
#include "engine/index/segment_meta.h"
#include "engine/indexer/merge_operation.h"
#include "engine/indexer/segment_entry.h"

namespace vantrel {

class SegmentUpdater;

// What a merge gives: the new segment's meta, or none when the merged segments held no live
// document.
using MergeResult = std::optional<SegmentMeta>;

struct MergeJob {
  // First, so that it is destroyed last: a job the merge pool refuses is destroyed whole, and
  // its operation must outlive its records.
  std::shared_ptr<MergeOperation> operation;
  // Copies of the merged segments' entries, in the candidate's order.
  std::vector<SegmentEntry> entries;
  SegmentUpdater* updater = nullptr;
  FutureSender<MergeResult> result;
};

// `merge_segments_job`: runs one merge on a merge thread; its only output is the message it sends.
// The job lets go of its reference to the operation last, after every segment record it held:
// when `wait_until_no_merge` returns, no merge job holds a record any more.
void merge_segments_job(MergeJob job);

// `end_merge`, on the updater thread: brings `merged` up to the deletes committed while the merge
// ran, replaces the operation's segments by it (none: just removes them) in the register that
// holds them all, saves the meta when that was the committed register, looks for merges and
// collects garbage.
Result<void> end_merge(SegmentUpdater& updater, std::shared_ptr<MergeOperation> operation,
                       std::optional<SegmentEntry> merged);

}  // namespace vantrel
