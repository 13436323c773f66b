// Reads one term's positions: [VInt n][n width bytes][n bit-packed blocks of 128][VInt tail].
// Positions are addressed by position number (the running count over the term's documents);
// the reader keeps the block it decoded last and an anchor, the first block it has not skipped,
// so forward reads never re-walk the widths and a backward read rewinds to the start.
//
// The bytes come from the file: widths above 32, blocks past the data, tails longer than 128
// values and reads past the last position leave zeros and a sticky `error()`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/common/owned_bytes.h"
#include "engine/core/result.h"
#include "engine/postings/doc_id.h"

namespace vantrel {

class PositionReader {
 public:
  PositionReader() = default;
  // Reads the block count and widths; a count that cannot be read fails with "Reach end of
  // buffer while reading VInt", widths that are not there with a DataCorrupted error.
  static Result<PositionReader> open(SharedBytes term_positions);

  // Copies out.size() position deltas starting at position number `position`.
  void read(uint64_t position, std::span<uint32_t> out);

  // The number of positions stored for the term.
  uint64_t num_positions() const { return num_positions_; }

  const std::optional<VantrelError>& error() const { return error_; }

 private:
  bool load_block(uint64_t block);
  void fail(std::string comment);

  SharedBytes widths_;
  SharedBytes data_;
  // First block not skipped, and its byte offset in the data.
  uint64_t num_positions_ = 0;
  uint64_t anchor_block_ = 0;
  uint64_t anchor_offset_ = 0;
  std::optional<uint64_t> loaded_block_;
  size_t loaded_len_ = 0;
  alignas(16) std::array<uint32_t, POSTINGS_BLOCK_LEN> buffer_{};
  std::optional<VantrelError> error_;
};

}  // namespace vantrel
