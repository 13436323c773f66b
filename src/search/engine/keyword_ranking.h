// Keyword-mode ranking: the N best-scoring live documents of a query over all segments of a
// searcher, best first. The scorers are driven here rather than by an engine collector so that a
// stale search (the search counter moved) stops within one document.
//
// Keyword scores are coarse (every matching fuzzy clause scores 1), so many documents tie. Which
// of them survive the cut at N, and their order, follow from the exact heap operations below and
// the segment and document order of the scan: the same index always ranks the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "engine/index/segment_reader.h"
#include "engine/query/query.h"

namespace folioscan {

struct ScoredDoc {
  float score = 0.0f;
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;
  friend bool operator==(const ScoredDoc&, const ScoredDoc&) = default;
};

// The IEEE 754 total order of scores as a signed integer key.
int32_t score_order_key(float score);
// Candidate order: (score in total order, segment ordinal, document id), each ascending.
bool candidate_less(const ScoredDoc& a, const ScoredDoc& b);

// A bounded binary min-heap of candidates (index 0 the smallest), with exactly these operations;
// ties keep the order they produce.
class CandidateHeap {
 public:
  size_t size() const { return entries_.size(); }
  const ScoredDoc& smallest() const { return entries_.front(); }
  const std::vector<ScoredDoc>& entries() const { return entries_; }

  // Appends and sifts up while the parent is greater.
  void push(ScoredDoc entry);
  // Drops the smallest entry (the last entry moves to the top and sinks to the bottom, then
  // rises), then pushes `entry`.
  void replace_smallest(ScoredDoc entry);
  std::vector<ScoredDoc> take() && { return std::move(entries_); }

 private:
  void sift_up(size_t pos);
  std::vector<ScoredDoc> entries_;
};

// Stable sort by score, highest first, in the total order; equal scores keep their order.
void sort_by_score_desc(std::vector<ScoredDoc>& docs);

// The `n` best candidates of `weight` over `segment_readers` (ordinal = position), best first.
// NaN scores and deleted documents are never candidates. The empty list when `counter` no longer
// equals `start` before a segment or a document, or when a scorer fails to build while it does
// not (the weight's stop check stopped it); the engine error's text when a scorer cannot be built
// or its postings turn out damaged.
tl::expected<std::vector<ScoredDoc>, std::string> search_keywords(
    std::span<const std::shared_ptr<vantrel::SegmentReader>> segment_readers,
    const vantrel::Weight& weight, uint64_t n, const std::atomic<uint64_t>& counter,
    uint64_t start);

}  // namespace folioscan
