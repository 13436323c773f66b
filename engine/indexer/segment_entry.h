// `SegmentEntry`: the segment updater's record of one segment: its current meta, the deletes
// found in memory but not yet written to a deletes file, and how far into the delete queue those
// deletes reach. Copies are independent (the bitset's words are copied, the cursor stands at the
// same place and moves on its own).
#pragma once

#include <optional>

#include "engine/common/bitset.h"
#include "engine/index/segment_meta.h"
#include "engine/indexer/delete_queue.h"

namespace vantrel {

struct SegmentEntry {
  SegmentMeta meta;
  // Alive documents known in memory; absent = nothing beyond what the meta records.
  std::optional<BitSet> alive_bitset;
  // Positioned after the last delete operation already reflected in this entry.
  DeleteCursor delete_cursor;

  const SegmentId& segment_id() const { return meta.id(); }
};

}  // namespace vantrel
