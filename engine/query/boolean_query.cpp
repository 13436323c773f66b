// Boolean query and weight; see boolean_query.h.
#include "engine/query/boolean_query.h"

#include "engine/query/block_wand.h"
#include "engine/query/intersection_scorer.h"
#include "engine/query/union_scorer.h"

namespace vantrel {

const char* clause_kind_name(ClauseKind kind) {
  switch (kind) {
    case ClauseKind::Should:
      return "Should";
    case ClauseKind::Must:
      return "Must";
    case ClauseKind::MustNot:
      return "MustNot";
  }
  // This is reached only by a value outside the three enumerators, which is then named as Should.
  return "Should";
}

namespace {

using TermUnion = std::vector<std::unique_ptr<TermScorer>>;
using CombinedScorer = BooleanWeight::CombinedScorer;

// A bare term list becomes a `UnionScorer`, built with the same `scoring` flag the caller passes.
// Any other alternative is already a boxed scorer and is moved out as it is.
std::unique_ptr<Scorer> into_boxed(CombinedScorer combined, bool scoring) {
  if (auto* terms = std::get_if<TermUnion>(&combined)) {
    return std::make_unique<UnionScorer<std::unique_ptr<TermScorer>>>(std::move(*terms), scoring);
  }
  return std::move(std::get<std::unique_ptr<Scorer>>(combined));
}

// The union of one kind's scorers (never empty).
CombinedScorer scorer_union(std::vector<std::unique_ptr<Scorer>> scorers, bool scoring) {
  // A single scorer is returned boxed even when it is a term scorer. So one Should term never
  // takes the block-WAND path and is pruned through `for_each_pruning_scorer` instead.
  if (scorers.size() == 1) return std::move(scorers[0]);
  bool all_terms = true;
  bool all_read_freqs = true;
  for (const auto& scorer : scorers) {
    const auto* term = dynamic_cast<const TermScorer*>(scorer.get());
    if (term == nullptr) {
      all_terms = false;
      break;
    }
    // One term scorer that does not read frequencies keeps the whole list out of the bare form.
    // Block-WAND is therefore only handed scorers that all read frequencies.
    all_read_freqs = all_read_freqs && term->reads_freqs();
  }
  if (all_terms) {
    TermUnion terms;
    for (auto& scorer : scorers) {
      // The `static_cast` is sound because the loop above checked every element with
      // `dynamic_cast`. Releasing moves ownership into the term list.
      terms.emplace_back(static_cast<TermScorer*>(scorer.release()));
    }
    if (all_read_freqs) return terms;
    return std::unique_ptr<Scorer>(
        std::make_unique<UnionScorer<std::unique_ptr<TermScorer>>>(std::move(terms), scoring));
  }
  return std::unique_ptr<Scorer>(
      std::make_unique<UnionScorer<std::unique_ptr<Scorer>>>(std::move(scorers), scoring));
}

}  // namespace

Result<CombinedScorer> BooleanWeight::boolean_scorer(const SegmentReader& reader, Score boost,
                                                     bool scoring) const {
  std::vector<std::unique_ptr<Scorer>> should, must, must_not;
  for (const auto& [kind, weight] : clauses_) {
    // The stop check runs before each clause's scorer is built, so a stop leaves the clauses that
    // follow unbuilt.
    if (stop_ != nullptr && stop_->stop_requested()) return Error(building_stopped());
    auto scorer = weight->scorer(reader, boost);
    if (!scorer) return Error(std::move(scorer.error()));
    switch (kind) {
      case ClauseKind::Should:
        should.push_back(std::move(*scorer));
        break;
      case ClauseKind::Must:
        // Nothing can match the intersection then: a long query's other clauses would only
        // cost their dictionary walks. A damaged clause goes on as before, so its error shows.
        if ((*scorer)->doc() == DOCSET_END && !(*scorer)->error()) {
          return CombinedScorer(std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()));
        }
        must.push_back(std::move(*scorer));
        break;
      case ClauseKind::MustNot:
        must_not.push_back(std::move(*scorer));
        break;
    }
  }
  std::optional<CombinedScorer> should_union;
  if (!should.empty()) should_union = scorer_union(std::move(should), scoring);
  std::unique_ptr<Scorer> excluded;
  // Excluded documents are only tested, never scored, so the MustNot union is built and boxed
  // without scoring.
  if (!must_not.empty()) excluded = into_boxed(scorer_union(std::move(must_not), false), false);
  std::unique_ptr<Scorer> intersection;
  if (!must.empty()) intersection = intersection_new(std::move(must));

  CombinedScorer positive;
  if (intersection && should_union) {
    // With no scoring, Should clauses cannot change which documents match once a Must clause
    // exists, so their union is dropped.
    if (scoring_enabled_) {
      positive = std::unique_ptr<Scorer>(std::make_unique<RequiredWithOptionalScorer>(
          std::move(intersection), into_boxed(std::move(*should_union), scoring), scoring));
    } else {
      positive = std::move(intersection);
    }
  } else if (intersection) {
    positive = std::move(intersection);
  } else if (should_union) {
    // Only here can a bare term list survive to the result: when there are Should clauses but no
    // Must and no MustNot clauses. That is the sole case `for_each_pruning` hands to block-WAND.
    positive = std::move(*should_union);
  } else {
    // Only MustNot clauses remain here, and nothing positive is left to match.
    return CombinedScorer(std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()));
  }
  if (excluded) {
    return CombinedScorer(std::unique_ptr<Scorer>(std::make_unique<ExcludeScorer>(
        into_boxed(std::move(positive), scoring), std::move(excluded))));
  }
  return positive;
}

Result<std::unique_ptr<Scorer>> BooleanWeight::scorer(const SegmentReader& reader,
                                                      Score boost) const {
  if (clauses_.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  if (clauses_.size() == 1) {
    if (clauses_[0].first == ClauseKind::MustNot) {
      return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    }
    // A lone Should or Must clause is used directly, so its scores pass through without a boolean
    // wrapper.
    return clauses_[0].second->scorer(reader, boost);
  }
  auto combined = boolean_scorer(reader, boost, scoring_enabled_);
  if (!combined) return Error(std::move(combined.error()));
  return into_boxed(std::move(*combined), scoring_enabled_);
}

Result<Explanation> BooleanWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto scorer = this->scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  // Landing past `doc` means either damage or no match. The scorer's own error is reported first
  // so damage is not hidden as a non-match.
  if ((*scorer)->seek(doc) != doc) {
    if (auto error = (*scorer)->error()) return Error(std::move(*error));
    return Error(document_does_not_match(doc));
  }
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation explanation("BooleanClause. sum of ...", (*scorer)->score());
  for (const auto& [kind, weight] : clauses_) {
    if (kind == ClauseKind::MustNot) continue;
    // A clause that fails to explain `doc`, such as a Should clause not matching it, is skipped.
    // The sum shown is still the combined scorer's score.
    auto child = weight->explain(reader, doc);
    if (child) explanation.add_detail(std::move(*child));
  }
  return explanation;
}

Result<uint32_t> BooleanWeight::count(const SegmentReader& reader) const {
  auto scorer = this->scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  const uint32_t count = count_scorer(**scorer, reader);
  // The error is read only after counting, because the scorer records damage while it is
  // traversed.
  if (auto error = (*scorer)->error()) return Error(std::move(*error));
  return count;
}

Result<void> BooleanWeight::for_each_scored(const SegmentReader& reader,
                                            const ScoredCallback& callback) const {
  // The scorer is built with scoring on. Even so, Should clauses under Must are kept only when
  // `scoring_enabled_` is set.
  auto combined = boolean_scorer(reader, 1.0f, true);
  if (!combined) return Error(std::move(combined.error()));
  auto scorer = into_boxed(std::move(*combined), true);
  return for_each_scored_scorer(*scorer, callback);
}

Result<void> BooleanWeight::for_each_unscored(const SegmentReader& reader,
                                              const UnscoredCallback& callback) const {
  auto combined = boolean_scorer(reader, 1.0f, false);
  if (!combined) return Error(std::move(combined.error()));
  auto scorer = into_boxed(std::move(*combined), false);
  return for_each_unscored_scorer(*scorer, scorer.get(), callback);
}

Result<void> BooleanWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                             const PruningCallback& callback) const {
  auto combined = boolean_scorer(reader, 1.0f, true);
  if (!combined) return Error(std::move(combined.error()));
  if (auto* terms = std::get_if<TermUnion>(&*combined)) {
    // `block_wand_union` returns nothing, so damage is found afterwards. Each term's error is
    // checked in clause order, and the first one found is returned.
    if (terms->empty()) return {};
    block_wand_union(*terms, threshold, callback);
    for (const auto& term : *terms) {
      if (auto error = term->error()) return Error(std::move(*error));
    }
    return {};
  }
  return for_each_pruning_scorer(*std::get<std::unique_ptr<Scorer>>(*combined), threshold,
                                 callback);
}

std::unique_ptr<Query> BooleanQuery::clone_boxed() const {
  std::vector<Clause> clauses;
  // Each subquery is cloned, so the copy owns its own clause tree.
  for (const auto& [kind, query] : subqueries_) clauses.emplace_back(kind, query->clone_boxed());
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

std::string BooleanQuery::debug() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(";
    out += clause_kind_name(subqueries_[i].first);
    out += ", ";
    out += subqueries_[i].second->debug();
    out += ")";
  }
  out += "] }";
  return out;
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<ClauseKind, std::unique_ptr<Weight>>> weights;
  for (const auto& [kind, query] : subqueries_) {
    if (mode.stop_requested()) return Error(building_stopped());
    // Weights are built in clause order, which keeps `clauses_` in the same order that `explain`
    // and block-WAND rely on.
    auto weight = query->weight(mode);
    if (!weight) return Error(std::move(weight.error()));
    weights.emplace_back(kind, std::move(*weight));
  }
  return std::unique_ptr<Weight>(std::make_unique<BooleanWeight>(
      std::move(weights), mode.is_scoring_enabled(), mode.stop_check()));
}

void BooleanQuery::visit_terms(const TermVisitor& visitor) const {
  // MustNot clauses are visited too, so excluded terms are reported along with the others.
  for (const auto& [kind, query] : subqueries_) query->visit_terms(visitor);
}

}  // namespace vantrel
