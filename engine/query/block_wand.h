// Block-max WAND: the top-k traversal of a union of term scorers. Entries stay sorted by their
// scorer's current document; a pivot is the first document whose terms' maximum scores together
// could beat the threshold, and the block-max bounds of the blocks holding it decide whether it
// is scored or whole blocks are skipped without being decoded.
//
// Bounds and pivot sums are widened by `kBoundSlack`, and a pivot's score is summed in clause
// order, so that every document that can beat the threshold is reported with the same score bits
// an exhaustive union gives.
#pragma once

#include <memory>
#include <vector>

#include "engine/query/query.h"
#include "engine/query/term_query.h"

namespace vantrel {

// `block_wand_union`: `scorers` in clause order.
void block_wand_union(std::vector<std::unique_ptr<TermScorer>>& scorers, Score threshold,
                      const PruningCallback& callback);

}  // namespace vantrel
