// `UnionScorer`: the documents of any of its members (boolean Should and MustNot clauses). It
// drains its members 4,096 documents at a time into a window of 64 bit words (and, when scoring,
// one score sum per position), then hands the window out in order. Members are boxed scorers or
// term scorers held directly, so the common union of term clauses pays no indirect call.
//
// A document's score is the sum of its members' scores, added in member order; exhausted
// members are removed without reordering the others, so the sum never depends on how the union
// was traversed.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <vector>

#include "engine/query/doc_set.h"

namespace vantrel {

inline constexpr uint32_t UNION_WINDOW = 4096;

template <class Member>
class UnionScorer final : public Scorer {
 public:
  // `Member` is a pointer-like owner of a scorer (unique_ptr<Scorer> or unique_ptr<TermScorer>).
  UnionScorer(std::vector<Member> members, bool scoring)
      : members_(std::move(members)), scoring_(scoring) {
    std::erase_if(members_, [](const Member& m) { return m->doc() == DOCSET_END; });
    bits_.fill(0);
    if (!refill()) {
      doc_ = DOCSET_END;
    } else {
      advance();
    }
  }

  DocId advance() override {
    for (;;) {
      while (cursor_ < kWords) {
        uint64_t& word = bits_[cursor_];
        if (word != 0) {
          const uint32_t bit = static_cast<uint32_t>(std::countr_zero(word));
          word &= word - 1;
          const uint32_t position = cursor_ * 64 + bit;
          doc_ = offset_ + position;
          if (scoring_) {
            score_ = sums_[position];
            sums_[position] = 0.0f;
          } else {
            score_ = 1.0f;
          }
          return doc_;
        }
        ++cursor_;
      }
      if (!refill()) {
        doc_ = DOCSET_END;
        return doc_;
      }
    }
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const uint32_t gap = target - offset_;
    if (gap < UNION_WINDOW) {
      const uint32_t new_cursor = gap / 64;
      for (uint32_t w = cursor_; w < new_cursor; ++w) {
        bits_[w] = 0;
        clear_sums(w * 64, w * 64 + 64);
      }
      cursor_ = std::max(cursor_, new_cursor);
      DocId doc = advance();
      while (doc < target) doc = advance();
      return doc;
    }
    bits_.fill(0);
    if (scoring_) std::fill(sums_.begin(), sums_.end(), 0.0f);
    for (Member& member : members_) {
      if (member->doc() < target) member->seek(target);
    }
    remove_exhausted();
    if (!refill()) {
      doc_ = DOCSET_END;
      return doc_;
    }
    return advance();
  }

  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override {
    uint32_t hint = 0;
    for (const Member& member : members_) hint = std::max(hint, member->size_hint());
    return hint;
  }
  Score score() override { return score_; }

  uint32_t count_all() override {
    if (doc_ == DOCSET_END) return 0;
    uint32_t count = 1;
    for (uint32_t w = cursor_; w < kWords; ++w) count += std::popcount(bits_[w]);
    for (;;) {
      bits_.fill(0);
      if (scoring_) std::fill(sums_.begin(), sums_.end(), 0.0f);
      if (!refill()) break;
      for (uint64_t word : bits_) count += std::popcount(word);
    }
    cursor_ = kWords;
    doc_ = DOCSET_END;
    return count;
  }

  std::optional<VantrelError> error() const override {
    if (error_) return error_;
    for (const Member& member : members_) {
      if (auto e = member->error()) return e;
    }
    return std::nullopt;
  }

 private:
  static constexpr uint32_t kWords = UNION_WINDOW / 64;

  // Drains every member's next 4,096 documents into the window; false when no member is left.
  bool refill() {
    if (members_.empty()) return false;
    DocId min_doc = DOCSET_END;
    for (const Member& member : members_) min_doc = std::min(min_doc, member->doc());
    offset_ = min_doc;
    cursor_ = 0;
    doc_ = min_doc;
    const DocId end = min_doc + UNION_WINDOW;
    for (size_t i = 0; i < members_.size();) {
      Member& member = members_[i];
      DocId doc = member->doc();
      while (doc < end) {
        const uint32_t position = doc - min_doc;
        bits_[position / 64] |= uint64_t{1} << (position % 64);
        if (scoring_) {
          if (position >= sums_.size()) grow_sums(position);
          sums_[position] += member->score();
        }
        doc = member->advance();
      }
      if (doc == DOCSET_END) {
        keep_error(*member);
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return true;
  }

  // The sums cover the positions documents reached so far: a union over a small segment (or
  // one of many clauses) never pays for a whole window it does not use.
  void grow_sums(uint32_t position) {
    sums_.resize(std::min<size_t>(UNION_WINDOW, std::bit_ceil(size_t{position} + 1)), 0.0f);
  }

  void clear_sums(size_t from, size_t to) {
    to = std::min(to, sums_.size());
    if (from < to)
      std::fill(sums_.begin() + static_cast<std::ptrdiff_t>(from),
                sums_.begin() + static_cast<std::ptrdiff_t>(to), 0.0f);
  }

  void remove_exhausted() {
    for (size_t i = 0; i < members_.size();) {
      if (members_[i]->doc() == DOCSET_END) {
        keep_error(*members_[i]);
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  template <class S>
  void keep_error(const S& member) {
    if (!error_) error_ = member.error();
  }

  std::vector<Member> members_;
  bool scoring_;
  std::array<uint64_t, kWords> bits_;
  std::vector<Score> sums_;  // when scoring: the sum per window position, grown on demand
  uint32_t cursor_ = kWords;
  DocId offset_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0f;
  std::optional<VantrelError> error_;
};

}  // namespace vantrel
