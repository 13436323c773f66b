// Test helpers: scorers over plain vectors, and a top-k collector that raises its threshold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "engine/query/doc_set.h"

namespace vantrel::testing {

inline uint32_t bits(float value) {
  uint32_t b;
  std::memcpy(&b, &value, 4);
  return b;
}

// Documents (strictly increasing) with one score each.
class VecScorer final : public Scorer {
 public:
  VecScorer(std::vector<DocId> docs, std::vector<Score> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)) {
    if (scores_.empty()) scores_.assign(docs_.size(), 1.0f);
  }
  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : DOCSET_END; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  Score score() override { return scores_[pos_]; }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  size_t pos_ = 0;
};

// Best k (score, doc): higher score first, lower doc first among equal scores. As a pruning
// callback it answers the k-th score once full (only strictly greater scores enter).
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}
  Score push(DocId doc, Score score) {
    hits_.emplace_back(doc, score);
    std::sort(hits_.begin(), hits_.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (hits_.size() > k_) hits_.pop_back();
    return threshold();
  }
  Score threshold() const {
    if (k_ == 0) return std::numeric_limits<Score>::infinity();  // nothing can enter
    if (hits_.empty() || hits_.size() < k_) return -std::numeric_limits<Score>::infinity();
    return hits_.back().second;
  }
  const std::vector<std::pair<DocId, Score>>& hits() const { return hits_; }

 private:
  size_t k_;
  std::vector<std::pair<DocId, Score>> hits_;
};

}  // namespace vantrel::testing
