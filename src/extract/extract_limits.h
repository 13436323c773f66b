// What one extraction may spend. A small file can ask for far more text than it holds (a long
// shared string behind thousands of cells, a repeated cell, one sheet listed thousands of
// times), and a large one can take many minutes; so every reader that multiplies or
// accumulates text draws on one budget as the text is produced, before it is put together, and
// looks at the caller's stop request between pages and between sheets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "src/extract/extract.h"
#include "src/extract/extract_error.h"

namespace folioscan {

// The most text one file may produce, the same ceiling as for one archive entry.
inline constexpr uint64_t kMaxExtractedText = uint64_t{256} << 20;

class ExtractLimits {
 public:
  explicit ExtractLimits(StopRequested stop = {}, uint64_t text_budget = kMaxExtractedText)
      : stop_(std::move(stop)), budget_(text_budget) {}

  // Counts `bytes` more text; `Message` when the file's text would pass the budget, so the
  // caller can stop before it materialises the text.
  ExtractResult<void> charge(uint64_t bytes) {
    if (bytes > budget_ - used_) {
      const bool mib = budget_ % (uint64_t{1} << 20) == 0;
      return tl::unexpected(ExtractError::msg("the file's text exceeds the limit of " +
                                              std::to_string(mib ? budget_ >> 20 : budget_) +
                                              (mib ? " MiB" : " bytes")));
    }
    used_ += bytes;
    return {};
  }

  // `Stopped` once the caller has asked to stop.
  ExtractResult<void> check_stop() const {
    if (stop_ && stop_()) return tl::unexpected(ExtractError::stopped());
    return {};
  }

  uint64_t budget() const { return budget_; }

 private:
  StopRequested stop_;
  uint64_t budget_;
  uint64_t used_ = 0;
};

}  // namespace folioscan
