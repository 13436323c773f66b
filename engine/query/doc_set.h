// Doc sets and scorers: ordered cursors over the matching documents of one segment. Every query
// kind compiles, per segment, into a `Scorer` (a `DocSet` that can also score its current
// document); unions, intersections and exclusions combine them. A doc set is positioned on its
// first document as soon as it exists (DOCSET_END when it has none) and only moves forward.
//
// Scorers over damaged postings stop early; `error()` then tells a short answer from a complete
// one, and the traversals of the weights report it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/common/bitset.h"
#include "engine/core/vantrel_error.h"
#include "engine/index/alive_bitset.h"
#include "engine/postings/doc_id.h"

namespace vantrel {

using Score = float;

// Length of the doc buffer of `fill_buffer` and of the unscored traversal.
inline constexpr size_t COLLECT_BLOCK = 64;

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document; DOCSET_END once exhausted, and from then on.
  virtual DocId advance() = 0;
  // First document >= target; stays when the current one already is.
  virtual DocId seek(DocId target);
  // Writes up to 64 documents from the current one on and moves past them; returns how many.
  virtual size_t fill_buffer(std::span<DocId, COLLECT_BLOCK> buffer);
  virtual DocId doc() const = 0;
  // Estimate of the number of documents (intersections order their members by it).
  virtual uint32_t size_hint() const = 0;
  // Documents from the current one to the end that `alive` marks alive; consumes the set.
  virtual uint32_t count_alive(const AliveBitSet& alive);
  // Documents from the current one to the end; consumes the set.
  virtual uint32_t count_all();
};

class Scorer : public DocSet {
 public:
  // The current document's score; asked only while on a real document.
  virtual Score score() = 0;
  // Damage met by the postings underneath, which ended the scorer early.
  virtual std::optional<VantrelError> error() const { return std::nullopt; }
};

class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return DOCSET_END; }
  DocId seek(DocId) override { return DOCSET_END; }
  size_t fill_buffer(std::span<DocId, COLLECT_BLOCK>) override { return 0; }
  DocId doc() const override { return DOCSET_END; }
  uint32_t size_hint() const override { return 0; }
  uint32_t count_alive(const AliveBitSet&) override { return 0; }
  uint32_t count_all() override { return 0; }
  Score score() override { return 0.0f; }
};

// The members of a `BitSet`, in increasing order.
class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(BitSet bitset);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // The member count the set keeps, not a recount.
  uint32_t size_hint() const override { return bitset_.len(); }

 private:
  BitSet bitset_;
  uint32_t cursor_bucket_ = 0;
  uint64_t cursor_tinybitset_ = 0;
  DocId doc_ = DOCSET_END;
};

// Every document of a bit set scores the same constant.
class ConstantScorer final : public Scorer {
 public:
  ConstantScorer(BitSetDocSet docs, Score score) : docs_(std::move(docs)), score_(score) {}

  DocId advance() override { return docs_.advance(); }
  DocId seek(DocId target) override { return docs_.seek(target); }
  size_t fill_buffer(std::span<DocId, COLLECT_BLOCK> buffer) override {
    return docs_.fill_buffer(buffer);
  }
  DocId doc() const override { return docs_.doc(); }
  uint32_t size_hint() const override { return docs_.size_hint(); }
  uint32_t count_alive(const AliveBitSet& alive) override { return docs_.count_alive(alive); }
  uint32_t count_all() override { return docs_.count_all(); }
  Score score() override { return score_; }

 private:
  BitSetDocSet docs_;
  Score score_;
};

}  // namespace vantrel
