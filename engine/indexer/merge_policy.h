// Merge policies: which segments should be merged into one. The segment updater asks its policy
// once among the uncommitted and once among the committed segments each time the registers
// change. `LogMergePolicy` (every new updater's policy) groups segments into levels of similar size
// on a base-2 logarithmic scale; `NoMergePolicy` (what the application installs) never proposes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/segment_id.h"
#include "engine/index/segment_meta.h"

namespace vantrel {

// The segments to merge into one; never empty.
struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
};

// Shared and called from the updater thread while the writer may replace it: implementations are
// immutable once installed.
class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string fmt_debug() const = 0;
  virtual std::vector<MergeCandidate> merge_candidates(
      const std::vector<SegmentMeta>& segments) const = 0;
};

class LogMergePolicy final : public MergePolicy {
 public:
  size_t min_num_segments = 8;
  size_t max_docs_before_merge = 10'000'000;
  uint32_t min_layer_size = 10'000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0f;

  // "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, ... }".
  std::string fmt_debug() const override;
  // `log_merge_candidates`.
  std::vector<MergeCandidate> merge_candidates(
      const std::vector<SegmentMeta>& segments) const override;
};

class NoMergePolicy final : public MergePolicy {
 public:
  std::string fmt_debug() const override { return "NoMergePolicy"; }
  std::vector<MergeCandidate> merge_candidates(const std::vector<SegmentMeta>&) const override {
    return {};
  }
};

}  // namespace vantrel
