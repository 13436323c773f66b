// `IntersectionScorer`: the documents every member holds (boolean Must clauses). The two members
// with the fewest documents drive the walk against each other; the others are only asked about
// a common candidate. Scores add up: left, right, then the others in order.
#pragma once

#include <memory>
#include <vector>

#include "engine/query/doc_set.h"

namespace vantrel {

class IntersectionScorer final : public Scorer {
 public:
  // Members already on a common document, sorted by size hint.
  IntersectionScorer(std::vector<std::unique_ptr<Scorer>> members);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return left_->doc(); }
  uint32_t size_hint() const override { return left_->size_hint(); }
  Score score() override;
  std::optional<VantrelError> error() const override;

 private:
  std::unique_ptr<Scorer> left_;
  std::unique_ptr<Scorer> right_;
  std::vector<std::unique_ptr<Scorer>> others_;
};

// `intersection_new`: EmptyScorer for no member or no common document, the member itself for
// one, else an intersection positioned on the first common document.
std::unique_ptr<Scorer> intersection_new(std::vector<std::unique_ptr<Scorer>> members);

// `RequiredWithOptionalScorer`: the required scorer's documents, scored with the optional
// scorer's score added when it holds the document too.
class RequiredWithOptionalScorer final : public Scorer {
 public:
  RequiredWithOptionalScorer(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional,
                             bool scoring)
      : required_(std::move(required)), optional_(std::move(optional)), scoring_(scoring) {}

  DocId advance() override {
    cached_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cached_.reset();
    return required_->seek(target);
  }
  DocId doc() const override { return required_->doc(); }
  uint32_t size_hint() const override { return required_->size_hint(); }
  Score score() override;
  std::optional<VantrelError> error() const override {
    if (auto e = required_->error()) return e;
    return optional_->error();
  }

 private:
  std::unique_ptr<Scorer> required_;
  std::unique_ptr<Scorer> optional_;
  bool scoring_;
  std::optional<Score> cached_;
};

// `ExcludeScorer`: the underlying scorer's documents that the excluded set does not hold.
class ExcludeScorer final : public Scorer {
 public:
  ExcludeScorer(std::unique_ptr<Scorer> underlying, std::unique_ptr<Scorer> excluded);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return underlying_->doc(); }
  uint32_t size_hint() const override { return underlying_->size_hint(); }
  Score score() override { return underlying_->score(); }
  std::optional<VantrelError> error() const override {
    if (auto e = underlying_->error()) return e;
    return excluded_->error();
  }

 private:
  bool is_excluded(DocId doc) { return excluded_->doc() <= doc && excluded_->seek(doc) == doc; }
  DocId skip_excluded(DocId doc) {
    while (doc != DOCSET_END && is_excluded(doc)) doc = underlying_->advance();
    return doc;
  }

  std::unique_ptr<Scorer> underlying_;
  std::unique_ptr<Scorer> excluded_;
};

}  // namespace vantrel
