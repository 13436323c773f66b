// `SegmentEntry`: the segment updater's record of one segment: its current meta, the deletes
// found in memory but not yet written to a deletes file, and how far into the delete queue those
// deletes reach. Copies are independent (the bitset's words are copied, the cursor stands at the
// same place and moves on its own).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "engine/common/bitset.h"
#include "engine/index/segment_meta.h"
#include "engine/index/segment_reader.h"
#include "engine/indexer/delete_queue.h"

namespace vantrel {

struct SegmentEntry {
  SegmentEntry(SegmentMeta meta_, std::optional<BitSet> alive_bitset_, DeleteCursor delete_cursor_)
      : meta(std::move(meta_)),
        alive_bitset(std::move(alive_bitset_)),
        delete_cursor(std::move(delete_cursor_)) {}

  SegmentMeta meta;
  // Alive documents known in memory; absent = nothing beyond what the meta records.
  std::optional<BitSet> alive_bitset;
  // Positioned after the last delete operation already reflected in this entry.
  DeleteCursor delete_cursor;
  // The segment opened for applying deletes, kept while it matches `meta` (same segment and
  // deletes file): every commit with pending deletes visits every segment, and reopening each
  // one's files at every commit would cost far more than the deletes themselves.
  std::shared_ptr<SegmentReader> reader;

  const SegmentId& segment_id() const { return meta.id(); }
};

}  // namespace vantrel
