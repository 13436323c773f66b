/*
 * Each layer gathers pending checkpoints and, at eight, appends them to its buffer as one
 * checkpoint block whose summary is pushed into the layer above, which is created on demand.
 * serialize flushes every layer bottom up, carrying each partial summary upward, then writes the
 * layers top first behind their cumulative end offsets.
 */
#include "engine/store/index/skip_index_builder.h"

#include <optional>

#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace vantrel {

void SkipIndexBuilder::Layer::push(const Checkpoint& checkpoint) {
  if (!pending.empty()) {
    VANTREL_ASSERT(checkpoint.follows(pending.back()),
                   "assertion failed: checkpoint.follows(prev_checkpoint)");
  }
  pending.push_back(checkpoint);
}

std::optional<Checkpoint> SkipIndexBuilder::Layer::flush() {
  if (pending.empty()) return std::nullopt;
  const uint64_t start = buffer.size();
  append_checkpoint_block(pending, buffer);
  const uint64_t end = buffer.size();
  // The byte range is local to this layer's buffer, which is how seek reads it as an offset into
  // the layer below.
  Checkpoint summary{pending.front().doc_start, pending.back().doc_end, start, end};
  pending.clear();
  return summary;
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint current = checkpoint;
  for (size_t layer_id = 0;; ++layer_id) {
    if (layer_id == layers_.size()) layers_.emplace_back();
    Layer& layer = layers_[layer_id];
    layer.push(current);
    if (layer.pending.size() < kCheckpointsPerBlock) return;
    current = *layer.flush();
  }
}

std::vector<uint8_t> SkipIndexBuilder::serialize() {
  std::optional<Checkpoint> carried;
  for (Layer& layer : layers_) {
    if (carried) layer.push(*carried);
    carried = layer.flush();
  }
  std::vector<uint8_t> out;
  append_vint(layers_.size(), out);
  uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->buffer.size();
    append_vint(end, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->buffer.begin(), it->buffer.end());
  }
  return out;
}

}  // namespace vantrel
