/*
 * Splits the skip index area into one byte slice per layer, top layer first, and walks a layer
 * with LayerCursor. seek starts in the top layer at offset 0. In each layer, the first checkpoint
 * whose doc range ends past the doc gives, through its byte_start, the offset of the run to scan
 * in the layer below, down to layer 0 and the block's checkpoint.
 */
#include "engine/store/index/skip_index.h"

#include <algorithm>
#include <span>

#include "engine/common/vint.h"

namespace vantrel {

namespace {

IoError skip_index_corrupted() {
  return IoError::custom(IoErrorKind::InvalidData, "doc store skip index is corrupted");
}

}  // namespace

std::optional<Checkpoint> LayerCursor::next() {
  // A loop, not a test: a block that decodes to no checkpoints is passed over and the next one
  // read.
  while (pos_ >= block_.size()) {
    if (rest_.empty() || corrupted_) return std::nullopt;
    pos_ = 0;
    if (!decode_checkpoint_block(rest_, block_)) {
      corrupted_ = true;
      rest_ = {};
      return std::nullopt;
    }
  }
  return block_[pos_++];
}

IoResult<SkipIndex> SkipIndex::open(SharedBytes area) {
  std::span<const uint8_t> cursor = area.span();
  auto num_layers = read_vint(cursor);
  if (!num_layers) return IoFail(num_layers.error());
  // Every end offset takes at least one byte, so a count beyond the bytes left runs out while
  // reading them; reserve no more than could be read.
  std::vector<uint64_t> ends;
  ends.reserve(static_cast<size_t>(std::min<uint64_t>(*num_layers, cursor.size())));
  for (uint64_t i = 0; i < *num_layers; ++i) {
    auto end = read_vint(cursor);
    if (!end) return IoFail(end.error());
    ends.push_back(*end);
  }
  // The bytes taken by the count and the offsets; the layers begin right after them, and the
  // offsets count from there.
  const size_t header_len = area.len() - cursor.size();
  const SharedBytes layer_bytes = area.slice_from(header_len);
  SkipIndex index;
  uint64_t start = 0;
  for (uint64_t end : ends) {
    if (end < start || end > layer_bytes.len()) return IoFail(skip_index_corrupted());
    index.layers_.push_back(layer_bytes.slice(start, end));
    start = end;
  }
  return index;
}

LayerCursor SkipIndex::checkpoints() const {
  // layers_ is top first, so back() is layer 0.
  if (layers_.empty()) return LayerCursor();
  return LayerCursor(layers_.back());
}

IoResult<std::optional<Checkpoint>> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return std::optional<Checkpoint>(Checkpoint{0, 0, 0, 0});
  uint64_t offset = 0;
  std::optional<Checkpoint> found;
  for (const SharedBytes& layer : layers_) {
    // An offset taken from the layer above that lies past this layer is damage.
    if (offset > layer.len()) return IoFail(skip_index_corrupted());
    LayerCursor cursor(layer.slice_from(offset));
    found.reset();
    while (auto c = cursor.next()) {
      // Checkpoints run in doc order, so the first ending after doc covers it: with [0..8) and
      // [8..16), doc 8 stops at the second.
      if (c->doc_end > doc) {
        found = c;
        break;
      }
    }
    // Nothing found means either a damaged block ended the walk or doc lies past the last
    // checkpoint.
    if (!found) {
      if (cursor.corrupted()) return IoFail(skip_index_corrupted());
      return std::optional<Checkpoint>();
    }
    // An upper-layer checkpoint's byte_start is where its run begins inside the next layer down.
    offset = found->byte_start;
  }
  return found;
}

}  // namespace vantrel
