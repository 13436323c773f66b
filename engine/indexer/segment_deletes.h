// Deletes applied to segments. A new segment gets the deletes issued while it filled, in memory
// (`apply_deletes_to_segment`); at a commit or the end of a merge an entry's pending deletes are
// applied up to a target opstamp and, when they delete anything new, written as the segment's
// complete alive set to "<segment id>.<opstamp>.del" (`advance_segment_deletes`).
//
// A deletes file body: u32 LE max_doc, then ceil(max_doc / 64) u64 LE words of the alive set
// (bit b of word w = document 64w + b, 1 = alive), then the managed directory's footer.
#pragma once

#include <optional>
#include <span>

#include "engine/common/bitset.h"
#include "engine/core/result.h"
#include "engine/index/index.h"
#include "engine/indexer/delete_queue.h"
#include "engine/indexer/operation.h"
#include "engine/indexer/segment_entry.h"

namespace vantrel {

// Gives a freshly written segment (its meta made empty) its document count: the segment then
// refers to a new tracked meta with `max_doc`, no deletes and the temporary-store flag set.
void segment_with_max_doc(Segment& segment, uint32_t max_doc);

// Applies the operations pending on `cursor` whose opstamp is at most the segment's newest
// document opstamp; a document survives an operation stamped at or before its own add.
// `doc_opstamps[d]` is the add opstamp of the segment's document d as written (in a sorted index
// not the d-th document added). The cursor is left on the first operation not applied. None when
// nothing was deleted (the segment is not opened when nothing is pending).
Result<std::optional<BitSet>> apply_deletes_to_segment(const Segment& segment,
                                                       DeleteCursor& cursor,
                                                       std::span<const Opstamp> doc_opstamps);

// Which pending operations a target opstamp reaches. A commit's target is a fresh stamp that no
// operation carries, so either bound gives the same result there. A merge of committed segments
// targets the last commit's opstamp, which a new writer's first operation carries: that operation
// is not committed and must stay pending, so merges and the end of a merge stop below the target.
enum class TargetBound { AtMost, Below };

// Brings `entry` up to `target`: applies its cursor's operations the target reaches to every
// document, combines them with its in-memory set and the segment's deletes file, and when more
// documents are deleted than its meta records, writes a new deletes file named with `target` and
// points the entry's meta at it. `segment` is the index and the entry's meta.
Result<void> advance_segment_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target,
                                     TargetBound bound = TargetBound::AtMost);

}  // namespace vantrel
