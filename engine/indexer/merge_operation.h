// `MergeOperation`: one merge in progress, from the moment `consider_merges` picks its segments
// until its job is done or has failed. It is tracked in the segment updater's merge inventory while
// any holder keeps it, and its segments are offered to no other merge meanwhile;
// `wait_until_no_merge` waits until the last one is released.
#pragma once

#include <vector>

#include "engine/common/inventory.h"
#include "engine/index/segment_id.h"
#include "engine/indexer/operation.h"

namespace vantrel {

struct MergeOperation {
  // Deletes up to this opstamp are applied to the merged segments.
  Opstamp target_opstamp = 0;
  // Never empty.
  std::vector<SegmentId> segment_ids;
};

using MergeInventory = Inventory<MergeOperation>;

}  // namespace vantrel
