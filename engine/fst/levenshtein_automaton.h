// The Levenshtein automaton: a deterministic automaton over UTF-8 bytes that accepts the keys
// within a small edit distance of a query text, so that a term dictionary stream can yield every
// term near a word without scanning the dictionary. Fuzzy queries build one per query word and
// share it between the streams of all segments; snippets can run it over single tokens.
//
// Edits count code points: inserting, deleting or substituting one character is one edit, and
// with `transposition_cost_one` swapping two neighbouring characters is one edit too (the
// restricted distance: a swapped pair is not edited again). Two modes:
//   full    accepts a key when the key is within the distance of the text;
//   prefix  accepts a key when some prefix of it is within the distance of the text (so every
//           continuation of an accepted key is accepted as well).
//
// Construction: subset construction over dynamic-programming rows. A state is the row of edit
// counts between the input read so far and every prefix of the text, counts above the distance
// being "too far"; only a window of 2 × distance + 1 positions can hold counts within the
// distance, so a state fits in a 64-bit key. Characters that do not occur in the text all act
// alike, so the character automaton has one column per distinct text character plus one for
// "other". It is then compiled to bytes: states inside a multi-byte character remember the
// character state and the bytes seen, and bytes are grouped into classes that every state treats
// alike (each byte of the text's encoding is a class of its own), so a state's 256 next states
// are a shared byte-to-class map and one row of classes.
//
// Keys that are not UTF-8 in structure (a stray continuation byte, a missing one, a byte F8-FF)
// are rejected, unless a prefix-mode automaton already accepted a prefix of them. A structurally
// complete sequence that encodes none of the text's characters (an overlong form, say) is read as
// one other character.
//
// State 0 is dead: `can_match` is false there and only there, and from every other state some
// continuation is accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/fst/fst.h"

namespace vantrel {

class LevenshteinAutomaton final : public Automaton {
 public:
  static constexpr State kDeadState = 0;

  State start() const override { return start_; }
  State accept(State state, uint8_t byte) const override {
    return state < num_states_ ? table_[state * num_classes_ + byte_class_[byte]] : kDeadState;
  }
  // The input read so far is within the distance.
  bool is_match(State state) const override {
    return state < num_states_ && distance_[state] != kFar;
  }
  bool can_match(State state) const override { return state != kDeadState; }

  // The edit distance of the input read so far when it is within the maximum distance (in prefix
  // mode: the smallest distance of any prefix of it), else nothing.
  std::optional<uint8_t> distance(State state) const {
    if (!is_match(state)) return std::nullopt;
    return distance_[state];
  }

  // Whether the automaton accepts all of `key`: the walk a stream does, in one tight loop.
  bool accepts(std::string_view key) const {
    const uint32_t* table = table_.data();
    uint64_t state = start_;
    for (char c : key) {
      state = table[state * num_classes_ + byte_class_[static_cast<uint8_t>(c)]];
      if (state == kDeadState) return false;
    }
    return distance_[state] != kFar;
  }

  // Number of states, the dead state included.
  size_t num_states() const { return num_states_; }

 private:
  friend class LevenshteinAutomatonBuilder;
  static constexpr uint8_t kFar = 0xFF;

  LevenshteinAutomaton() = default;

  State start_ = kDeadState;
  size_t num_states_ = 0;
  size_t num_classes_ = 0;
  uint8_t byte_class_[256] = {};
  std::vector<uint32_t> table_;    // num_states_ × num_classes_ next states
  std::vector<uint8_t> distance_;  // per state: the distance, or kFar
};

// Builds automata for one maximum distance (0, 1 or 2) and one transposition cost. A builder is
// immutable and may be shared by threads.
class LevenshteinAutomatonBuilder {
 public:
  static constexpr uint8_t kMaxDistance = 2;

  // A distance above kMaxDistance is a caller bug and panics.
  LevenshteinAutomatonBuilder(uint8_t max_distance, bool transposition_cost_one);

  uint8_t max_distance() const { return max_distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }

  // Accepts the keys within the distance of `text` (UTF-8; ill-formed bytes are read as U+FFFD).
  std::shared_ptr<const LevenshteinAutomaton> build_dfa(std::string_view text) const {
    return build(text, false);
  }
  // Accepts the keys that begin with a string within the distance of `text`.
  std::shared_ptr<const LevenshteinAutomaton> build_prefix_dfa(std::string_view text) const {
    return build(text, true);
  }

 private:
  std::shared_ptr<const LevenshteinAutomaton> build(std::string_view text, bool prefix) const;

  uint8_t max_distance_;
  bool transposition_cost_one_;
};

// The process-wide builders, one per (distance 0-2, transposition cost one or not). Each is made
// on its first use, once even when several threads ask at the same time, and kept until exit.
class LevenshteinBuilderCache {
 public:
  // The builder of the pair; a distance above 2 is a caller bug and panics (queries check the
  // distance before they ask).
  static const LevenshteinAutomatonBuilder& get(uint8_t distance, bool transposition_cost_one);
};

}  // namespace vantrel
