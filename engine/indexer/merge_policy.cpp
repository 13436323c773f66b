// The log merge policy: segments sorted by size, grouped into levels on a base-2 logarithmic
// scale, and every level that is full enough (or holds a segment with too many deletes) proposed
// as one merge.
#include "engine/indexer/merge_policy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace vantrel {

namespace {

// A float as a debug text shows it: shortest round-trip digits, always with a decimal part.
template <class F>
std::string debug_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string LogMergePolicy::fmt_debug() const {
  return "LogMergePolicy { min_num_segments: " + std::to_string(min_num_segments) +
         ", max_docs_before_merge: " + std::to_string(max_docs_before_merge) +
         ", min_layer_size: " + std::to_string(min_layer_size) +
         ", level_log_size: " + debug_float(level_log_size) +
         ", del_docs_ratio_before_merge: " + debug_float(del_docs_ratio_before_merge) + " }";
}

std::vector<MergeCandidate> LogMergePolicy::merge_candidates(
    const std::vector<SegmentMeta>& segments) const {
  const auto max_live = static_cast<uint32_t>(max_docs_before_merge);
  std::vector<const SegmentMeta*> kept;
  for (const SegmentMeta& meta : segments) {
    if (meta.num_docs() <= max_live) kept.push_back(&meta);
  }
  if (kept.empty()) return {};
  // Stable: segments of equal size stay in the order they were given, so proposals repeat.
  std::stable_sort(kept.begin(), kept.end(), [](const SegmentMeta* a, const SegmentMeta* b) {
    return a->max_doc() > b->max_doc();
  });

  // A level's key is the log size of its first segment; later ones join while they stay within
  // level_log_size below it.
  std::vector<double> keys;
  keys.reserve(kept.size());
  double current_key = std::numeric_limits<double>::max();
  for (const SegmentMeta* meta : kept) {
    const uint32_t size = std::max(meta->num_docs(), min_layer_size);
    const double log_size = std::log2(static_cast<double>(size));
    if (log_size < current_key - level_log_size) current_key = log_size;
    keys.push_back(current_key);
  }

  const auto too_many_deletes = [this](const SegmentMeta* meta) {
    if (meta->max_doc() == 0) return false;
    const float ratio =
        static_cast<float>(meta->num_deleted_docs()) / static_cast<float>(meta->max_doc());
    return ratio > del_docs_ratio_before_merge;
  };

  std::vector<MergeCandidate> candidates;
  for (size_t begin = 0; begin < kept.size();) {
    size_t end = begin + 1;
    while (end < kept.size() && keys[end] == keys[begin]) ++end;
    const auto first = kept.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = kept.begin() + static_cast<std::ptrdiff_t>(end);
    if (end - begin >= min_num_segments || std::any_of(first, last, too_many_deletes)) {
      MergeCandidate candidate;
      for (auto it = first; it != last; ++it) candidate.segment_ids.push_back((*it)->id());
      candidates.push_back(std::move(candidate));
    }
    begin = end;
  }
  return candidates;
}

}  // namespace vantrel
