// A query wrapper for tests that counts the weights and scorers built for the query it wraps,
// and runs a hook at each (a test raises a stop check or moves a search counter from there, as a
// newer search does meanwhile). Shows how far the building of a long query went.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/query/query.h"

namespace vantrel::testing {

struct BuildCounts {
  int weights = 0;
  int scorers = 0;
  std::function<void()> on_call = [] {};
};

class CountingWeight final : public Weight {
 public:
  CountingWeight(std::unique_ptr<Weight> inner, BuildCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    ++counts_.scorers;
    counts_.on_call();
    return inner_->scorer(reader, boost);
  }
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    return inner_->explain(reader, doc);
  }

 private:
  std::unique_ptr<Weight> inner_;
  BuildCounts& counts_;
};

class CountingQuery final : public Query {
 public:
  CountingQuery(std::unique_ptr<Query> inner, BuildCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  std::unique_ptr<Query> clone_boxed() const override {
    return std::make_unique<CountingQuery>(inner_->clone_boxed(), counts_);
  }
  std::string debug() const override { return inner_->debug(); }
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override {
    ++counts_.weights;
    counts_.on_call();
    auto inner = inner_->weight(mode);
    if (!inner) return Error(std::move(inner.error()));
    return std::unique_ptr<Weight>(std::make_unique<CountingWeight>(std::move(*inner), counts_));
  }
  void visit_terms(const TermVisitor& visitor) const override { inner_->visit_terms(visitor); }

 private:
  std::unique_ptr<Query> inner_;
  BuildCounts& counts_;
};

}  // namespace vantrel::testing
