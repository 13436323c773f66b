// Intersections, required-with-optional and exclusion; see intersection_scorer.h.
#include "engine/query/intersection_scorer.h"

#include <algorithm>

namespace vantrel {

namespace {

// Seeks every member to a common document, starting from the largest current one.
DocId align(std::span<Scorer* const> members) {
  // The first candidate is the largest current document, since no member can match anything before
  // it. Each member then seeks that candidate, and one that lands past it raises the candidate and
  // restarts the pass. The function returns only when a full pass has every seek return the
  // candidate itself.
  DocId candidate = 0;
  for (Scorer* member : members) candidate = std::max(candidate, member->doc());
  for (;;) {
    bool restarted = false;
    for (Scorer* member : members) {
      const DocId doc = member->seek(candidate);
      if (doc > candidate) {
        candidate = doc;
        restarted = true;
        break;
      }
    }
    if (!restarted) return candidate;
  }
}

}  // namespace

// Needs at least two members, already sorted and on a common document; `intersection_new` makes
// sure of both.
IntersectionScorer::IntersectionScorer(std::vector<std::unique_ptr<Scorer>> members) {
  left_ = std::move(members[0]);
  right_ = std::move(members[1]);
  for (size_t i = 2; i < members.size(); ++i) others_.push_back(std::move(members[i]));
}

std::unique_ptr<Scorer> intersection_new(std::vector<std::unique_ptr<Scorer>> members) {
  if (members.empty()) return std::make_unique<EmptyScorer>();
  if (members.size() == 1) return std::move(members[0]);
  // The smallest size hint goes first, so `left_` drives the walk and its hint stands for the
  // whole intersection. A stable sort keeps equal hints in their input order, which keeps the
  // order in which scores are added.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a->size_hint() < b->size_hint(); });
  std::vector<Scorer*> raw;
  for (const auto& member : members) raw.push_back(member.get());
  // Aligning here is what positions the members for the constructor; if they share no document, an
  // empty scorer replaces the intersection.
  if (align(raw) == DOCSET_END) return std::make_unique<EmptyScorer>();
  return std::make_unique<IntersectionScorer>(std::move(members));
}

DocId IntersectionScorer::advance() {
  // Left and right leapfrog until they agree. For example, left advances to 5, right seeks 5 and
  // lands on 8, and left seeks 8 and lands on 8. Any other member that overshoots moves left to
  // its document, and the pair loop starts again from there.
  DocId candidate = left_->advance();
  for (;;) {
    for (;;) {
      const DocId r = right_->seek(candidate);
      candidate = left_->seek(r);
      if (candidate == r) break;
    }
    bool restarted = false;
    for (auto& other : others_) {
      const DocId doc = other->seek(candidate);
      if (doc > candidate) {
        candidate = left_->seek(doc);
        restarted = true;
        break;
      }
    }
    if (!restarted) return candidate;
  }
}

DocId IntersectionScorer::seek(DocId target) {
  // Seeking left first makes align's starting candidate at least `target`.
  left_->seek(target);
  std::vector<Scorer*> raw{left_.get(), right_.get()};
  for (const auto& other : others_) raw.push_back(other.get());
  return align(raw);
}

Score IntersectionScorer::score() {
  // Starting at -0.0f leaves a sum with no other members neutral: adding it changes neither left's
  // nor right's score.
  Score others = -0.0f;
  for (auto& other : others_) others += other->score();
  return left_->score() + right_->score() + others;
}

std::optional<VantrelError> IntersectionScorer::error() const {
  if (auto e = left_->error()) return e;
  if (auto e = right_->error()) return e;
  for (const auto& other : others_) {
    if (auto e = other->error()) return e;
  }
  return std::nullopt;
}

Score RequiredWithOptionalScorer::score() {
  // The cache is cleared on every advance and seek, so the score is computed once per document.
  if (cached_) return *cached_;
  const DocId doc = required_->doc();
  // An optional scorer already past the document cannot hold it, and seeking only moves it
  // forward.
  const bool optional_matches = optional_->doc() <= doc && optional_->seek(doc) == doc;
  if (!scoring_) {
    cached_ = 1.0f;
    return 1.0f;
  }
  // Adding to 0.0f turns a required score of -0.0 into +0.0.
  Score score = 0.0f + required_->score();
  if (optional_matches) score = score + optional_->score();
  cached_ = score;
  return score;
}

ExcludeScorer::ExcludeScorer(std::unique_ptr<Scorer> underlying, std::unique_ptr<Scorer> excluded)
    : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
  // Skips from the starting document, so a new scorer never sits on an excluded one.
  skip_excluded(underlying_->doc());
}

DocId ExcludeScorer::advance() { return skip_excluded(underlying_->advance()); }

DocId ExcludeScorer::seek(DocId target) { return skip_excluded(underlying_->seek(target)); }

}  // namespace vantrel
