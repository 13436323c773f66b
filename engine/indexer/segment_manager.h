// `SegmentManager`: the segment updater's two registers of `SegmentEntry`s, one for the segments
// written since the last commit (uncommitted) and one for the segments of the last commit
// (committed), behind one reader-writer lock. A segment id is in at most one register. After
// creation only the updater thread changes the registers; merge threads may read them.
//
// Every operation takes the registers lock itself and releases it before returning, so callers
// never hold it together with the updater's other locks.
#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/sync.h"
#include "engine/core/result.h"
#include "engine/index/segment_id.h"
#include "engine/index/segment_meta.h"
#include "engine/indexer/delete_queue.h"
#include "engine/indexer/segment_entry.h"

namespace vantrel {

// Its iteration order is unspecified; every listing below follows it.
using SegmentRegister = std::unordered_map<SegmentId, SegmentEntry>;

struct SegmentRegisters {
  SegmentRegister uncommitted;
  SegmentRegister committed;
};

enum class RegisterKind { Uncommitted, Committed };

// The metas a merge policy may pick from, per register.
struct MergeableSegments {
  std::vector<SegmentMeta> committed;
  std::vector<SegmentMeta> uncommitted;
};

inline constexpr const char* kMergeStartSpanText =
    "Merge operation sent for segments that are not all uncommitted or committed.";
inline constexpr const char* kMergedSegmentsMissingText =
    "The segments that were merged could not be found in the SegmentManager. This is not "
    "necessarily a bug, and can happen after a rollback for instance.";

class SegmentManager {
 public:
  // The committed register holds one entry per given meta (no alive bitset, a copy of `cursor`).
  SegmentManager(const std::vector<SegmentMeta>& committed, const DeleteCursor& cursor);
  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;

  // Copies of every uncommitted entry, then every committed entry.
  std::vector<SegmentEntry> segment_entries() const;
  // Into uncommitted, replacing an entry with the same id.
  void add_segment(SegmentEntry entry);
  // Both registers emptied, then every given entry committed.
  void commit_registers(std::vector<SegmentEntry> entries);
  // Drops committed entries without a live document, then lists the remaining committed metas.
  std::vector<SegmentMeta> committed_segment_metas();
  // The metas of each register, leaving out the ids in `in_merge`.
  MergeableSegments mergeable_segments(const std::unordered_set<SegmentId>& in_merge) const;
  // Copies of the entries of `ids`, in that order, all from uncommitted or else all from
  // committed; `kMergeStartSpanText` otherwise.
  Result<std::vector<SegmentEntry>> start_merge_entries(const std::vector<SegmentId>& ids) const;
  // Replaces `ids` by `merged` (when present) in the register that holds all of them, and says
  // which one that was; `kMergedSegmentsMissingText` when neither holds them all.
  Result<RegisterKind> end_merge_registers(const std::vector<SegmentId>& ids,
                                           std::optional<SegmentEntry> merged);

 private:
  mutable PoisonableRwLock<SegmentRegisters> registers_;
};

}  // namespace vantrel
