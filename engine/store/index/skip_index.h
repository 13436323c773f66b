// The read side of the store's skip index: its layers, a cursor over the checkpoints of one
// layer, and the seek from a document id to the layer-0 checkpoint of its block.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/store/index/checkpoint.h"

namespace vantrel {

// Walks the checkpoints of one layer from a byte offset on. A damaged `CheckpointBlock` ends the
// walk and marks the cursor corrupted.
class LayerCursor {
 public:
  LayerCursor() = default;
  explicit LayerCursor(SharedBytes bytes) : bytes_(std::move(bytes)), rest_(bytes_.span()) {}

  // `checkpoint_iter_next`.
  std::optional<Checkpoint> next();
  bool corrupted() const { return corrupted_; }

 private:
  SharedBytes bytes_;
  std::span<const uint8_t> rest_;
  std::vector<Checkpoint> block_;
  size_t pos_ = 0;
  bool corrupted_ = false;
};

class SkipIndex {
 public:
  SkipIndex() = default;

  // Parses the skip index area. Layer end offsets that decrease or pass the area are damage.
  static IoResult<SkipIndex> open(SharedBytes area);

  size_t num_layers() const { return layers_.size(); }
  // Layer 0, the one checkpoint per block.
  LayerCursor checkpoints() const;

  // `skip_index_seek`: the layer-0 checkpoint of the block holding `doc`, or none when the doc is
  // past the last block. A store without documents gives the empty range 0..0. A damaged layer
  // is an InvalidData error.
  IoResult<std::optional<Checkpoint>> seek(uint32_t doc) const;

 private:
  std::vector<SharedBytes> layers_;  // top first
};

}  // namespace vantrel
