// Checkpoints of the document store's skip index: where one block (layer 0), or one run of
// checkpoints of the layer below (higher layers), lies in documents and in bytes, and the
// `CheckpointBlock` form in which runs of up to 8 of them are stored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

struct Checkpoint {
  uint32_t doc_start = 0;  // inclusive
  uint32_t doc_end = 0;    // exclusive
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;  // exclusive

  bool follows(const Checkpoint& prev) const {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  std::string debug() const;
};

// Appends one `CheckpointBlock` of 1 to 8 consecutive checkpoints.
void append_checkpoint_block(std::span<const Checkpoint> checkpoints, std::vector<uint8_t>& out);

// Decodes one `CheckpointBlock` from the front of `cursor` into `out`, advancing the cursor. False
// when the bytes do not hold a whole block or its ranges overflow; `out` is then empty.
bool decode_checkpoint_block(std::span<const uint8_t>& cursor, std::vector<Checkpoint>& out);

}  // namespace vantrel
