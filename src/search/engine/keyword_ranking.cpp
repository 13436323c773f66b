// Keyword-mode ranking; see keyword_ranking.h.
#include "src/search/engine/keyword_ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace folioscan {

int32_t score_order_key(float score) {
  int32_t bits = std::bit_cast<int32_t>(score);
  // Negative numbers order backwards by their magnitude bits; flipping those puts them in order.
  if (bits < 0) bits ^= 0x7FFFFFFF;
  return bits;
}

bool candidate_less(const ScoredDoc& a, const ScoredDoc& b) {
  const int32_t ka = score_order_key(a.score);
  const int32_t kb = score_order_key(b.score);
  if (ka != kb) return ka < kb;
  if (a.segment_ord != b.segment_ord) return a.segment_ord < b.segment_ord;
  return a.doc_id < b.doc_id;
}

void CandidateHeap::sift_up(size_t pos) {
  const ScoredDoc entry = entries_[pos];
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!candidate_less(entry, entries_[parent])) break;
    entries_[pos] = entries_[parent];
    pos = parent;
  }
  entries_[pos] = entry;
}

void CandidateHeap::push(ScoredDoc entry) {
  entries_.push_back(entry);
  sift_up(entries_.size() - 1);
}

void CandidateHeap::replace_smallest(ScoredDoc entry) {
  if (entries_.empty()) {
    push(entry);
    return;
  }
  const ScoredDoc taken = entries_.back();
  entries_.pop_back();
  if (!entries_.empty()) {
    // The hole at the top sinks to the bottom along the smaller children (the right one on a
    // tie), then the taken entry fills it and rises.
    const size_t m = entries_.size();
    size_t hole = 0;
    size_t child = 1;
    while (m >= 2 && child <= m - 2) {
      if (!candidate_less(entries_[child], entries_[child + 1])) ++child;
      entries_[hole] = entries_[child];
      hole = child;
      child = 2 * hole + 1;
    }
    if (child == m - 1) {
      entries_[hole] = entries_[child];
      hole = child;
    }
    entries_[hole] = taken;
    sift_up(hole);
  }
  push(entry);
}

void sort_by_score_desc(std::vector<ScoredDoc>& docs) {
  std::stable_sort(docs.begin(), docs.end(), [](const ScoredDoc& a, const ScoredDoc& b) {
    return score_order_key(a.score) > score_order_key(b.score);
  });
}

tl::expected<std::vector<ScoredDoc>, std::string> search_keywords(
    std::span<const std::shared_ptr<vantrel::SegmentReader>> segment_readers,
    const vantrel::Weight& weight, uint64_t n, const std::atomic<uint64_t>& counter,
    uint64_t start) {
  CandidateHeap heap;
  if (n == 0) return std::vector<ScoredDoc>{};
  for (size_t ord = 0; ord < segment_readers.size(); ++ord) {
    if (counter.load() != start) return std::vector<ScoredDoc>{};
    const vantrel::SegmentReader& reader = *segment_readers[ord];
    auto scorer = weight.scorer(reader, 1.0f);
    if (!scorer) {
      // A weight built with the search's stop check ends its scorer early when the search went
      // stale: that is the stale answer, not an error.
      if (counter.load() != start) return std::vector<ScoredDoc>{};
      return tl::unexpected(scorer.error().display());
    }
    const auto& alive = reader.alive_bitset();
    for (vantrel::DocId doc = (*scorer)->doc(); doc != vantrel::DOCSET_END;
         doc = (*scorer)->advance()) {
      if (counter.load() != start) return std::vector<ScoredDoc>{};
      const float score = (*scorer)->score();
      if (std::isnan(score)) continue;
      if (alive && alive->is_deleted(doc)) continue;
      const ScoredDoc entry{score, static_cast<uint32_t>(ord), doc};
      if (heap.size() < n) {
        heap.push(entry);
      } else if (score_order_key(score) > score_order_key(heap.smallest().score)) {
        heap.replace_smallest(entry);
      }
    }
    // Damaged postings end a scorer early; a short list would pass for a complete one.
    if (auto damage = (*scorer)->error()) return tl::unexpected(damage->display());
  }
  std::vector<ScoredDoc> docs = std::move(heap).take();
  sort_by_score_desc(docs);
  return docs;
}

}  // namespace folioscan
