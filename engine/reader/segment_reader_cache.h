// Opening the segment readers of one commit for a searcher.
//
// The application opens a fresh searcher over every segment for each search, and a segment's
// files never change once a commit names them, so opened segment readers are shared through a
// process-wide cache keyed by the index folder, the segment id and its deletes (opstamp and
// count; a new deletes file is a new key). Per folder the cache keeps the readers of the last
// opened commit (so the next search finds them mapped and parsed) and weak references to every
// reader still held elsewhere; a reader of a segment that left the commit goes when its last
// searcher does, or at the next open of that folder. Document-store readers are not cached: each
// searcher opens its own, so block caches are never shared or kept beyond their searcher.
//
// Directories that are not a folder of real files are not cached: each open reads them anew.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/core/result.h"
#include "engine/index/index.h"
#include "engine/index/segment_reader.h"

namespace vantrel {

// Opens every segment of `metas`, in order; the first failure is returned. Must be called with
// the meta lock held, so that no file of these segments is deleted meanwhile.
Result<std::vector<std::shared_ptr<SegmentReader>>> open_segments(
    const Index& index, const std::vector<SegmentMeta>& metas);

}  // namespace vantrel
