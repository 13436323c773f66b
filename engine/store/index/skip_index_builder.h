// Builds the layered skip index of a store file while its blocks are written: one checkpoint per
// block in layer 0, one per 8 checkpoints in each layer above.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/writer.h"
#include "engine/store/index/checkpoint.h"

namespace vantrel {

class SkipIndexBuilder {
 public:
  static constexpr size_t kCheckpointsPerBlock = 8;

  // `skip_index_builder_insert`. The checkpoint must follow the previous one of layer 0.
  void insert(const Checkpoint& checkpoint);

  // The skip index area: layer count, end offsets and layers, top layer first.
  std::vector<uint8_t> serialize();

  size_t num_layers() const { return layers_.size(); }

 private:
  struct Layer {
    std::vector<uint8_t> buffer;
    std::vector<Checkpoint> pending;

    void push(const Checkpoint& checkpoint);
    // `checkpoint_block_flush`: the summary of the pending checkpoints, if any.
    std::optional<Checkpoint> flush();
  };

  std::vector<Layer> layers_;
};

}  // namespace vantrel
