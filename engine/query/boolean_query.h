// `BooleanQuery`: subqueries tagged Should, Must or MustNot. A document must match every Must
// clause and no MustNot clause, and, without Must clauses, at least one Should clause; matching
// Should clauses add to its score. Per segment the clause scorers are combined into unions,
// intersections, required-with-optional and exclusions; a disjunction of plain term clauses is
// kept as a bare list of term scorers so that top-k traversal can prune it with block-WAND.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/query/query.h"
#include "engine/query/term_query.h"

namespace vantrel {

enum class ClauseKind : uint8_t { Should = 0, Must = 1, MustNot = 2 };
// "Should", "Must", "MustNot".
const char* clause_kind_name(ClauseKind kind);

class BooleanWeight final : public Weight {
 public:
  // `stop`, when given, is asked before each clause's scorer is built.
  BooleanWeight(std::vector<std::pair<ClauseKind, std::unique_ptr<Weight>>> clauses,
                bool scoring_enabled, const StopCheck* stop = nullptr)
      : clauses_(std::move(clauses)), scoring_enabled_(scoring_enabled), stop_(stop) {}

  // A union of term scorers that read frequencies, or any other combined scorer.
  using CombinedScorer =
      std::variant<std::vector<std::unique_ptr<TermScorer>>, std::unique_ptr<Scorer>>;
  // `boolean_scorer`. A Must clause that matches nothing in the segment (and met no damage)
  // empties the whole combination, so the clauses after it are not built; the stop check's
  // `building_stopped` error when it asks to stop before a clause.
  Result<CombinedScorer> boolean_scorer(const SegmentReader& reader, Score boost,
                                        bool scoring) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each_scored(const SegmentReader& reader,
                               const ScoredCallback& callback) const override;
  Result<void> for_each_unscored(const SegmentReader& reader,
                                 const UnscoredCallback& callback) const override;
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

 private:
  std::vector<std::pair<ClauseKind, std::unique_ptr<Weight>>> clauses_;
  bool scoring_enabled_;
  const StopCheck* stop_;
};

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<ClauseKind, std::unique_ptr<Query>>;
  BooleanQuery() = default;
  explicit BooleanQuery(std::vector<Clause> subqueries) : subqueries_(std::move(subqueries)) {}

  const std::vector<Clause>& subqueries() const { return subqueries_; }

  std::unique_ptr<Query> clone_boxed() const override;
  // "BooleanQuery { subqueries: [(Should, TermQuery(...)), (Must, ...)] }".
  std::string debug() const override;
  // `boolean_query_weight`; `building_stopped` when the mode's stop check asks to stop before a
  // clause.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void visit_terms(const TermVisitor& visitor) const override;

 private:
  std::vector<Clause> subqueries_;
};

}  // namespace vantrel
