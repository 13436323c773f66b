// Construction of Levenshtein automata: a character automaton by subset construction over
// windowed dynamic-programming rows, then its compilation to UTF-8 bytes with byte classes.
#include "engine/fst/levenshtein_automaton.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "engine/common/panic.h"
#include "engine/common/utf8.h"

namespace vantrel {

namespace {

constexpr int kMaxWindow = 2 * LevenshteinAutomatonBuilder::kMaxDistance + 1;
// A character no text holds: every character outside the text acts like it.
constexpr char32_t kOtherChar = 0xFFFFFFFF;
constexpr uint32_t kDead = 0;
// The distance of a state that does not match.
constexpr uint8_t kFar = 0xFF;

// A map from 64-bit keys to state numbers with open addressing; the construction does one lookup
// per distinct transition, so it has to be cheap. `kEmptyKey` is never a real key.
class StateMap {
 public:
  static constexpr uint64_t kEmptyKey = ~uint64_t{0};

  StateMap() : slots_(64, {kEmptyKey, 0}) {}

  // The value of `key`, inserting `value` when it is absent; `inserted` tells which.
  uint32_t find_or_insert(uint64_t key, uint32_t value, bool& inserted) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i].first == key) {
        inserted = false;
        return slots_[i].second;
      }
      if (slots_[i].first == kEmptyKey) {
        slots_[i] = {key, value};
        ++size_;
        inserted = true;
        return value;
      }
    }
  }

 private:
  static size_t hash(uint64_t key) {
    // Every key bit reaches the low bits that pick the slot.
    key ^= key >> 30;
    key *= 0xBF58476D1CE4E5B9ULL;
    key ^= key >> 27;
    key *= 0x94D049BB133111EBULL;
    return static_cast<size_t>(key ^ (key >> 31));
  }
  void grow() {
    std::vector<std::pair<uint64_t, uint32_t>> old(slots_.size() * 2, {kEmptyKey, 0});
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const auto& [k, v] : old) {
      if (k == kEmptyKey) continue;
      size_t i = hash(k) & mask;
      while (slots_[i].first != kEmptyKey) i = (i + 1) & mask;
      slots_[i] = {k, v};
    }
  }

  std::vector<std::pair<uint64_t, uint32_t>> slots_;
  size_t size_ = 0;
};

// A state of the character automaton. `r[j]` is the smallest number of edits between the input
// read so far and the first `lo + j` characters of the text, `t[j]` the cost of ending a
// transposition there with the next character (when the last character read could start one);
// `far` (distance + 1) stands for every larger value, and every position outside the window is
// far. `best` is the prefix mode's smallest distance reached so far (far when none).
struct RowState {
  uint32_t lo = 0;
  uint8_t best = 0;
  std::array<uint8_t, kMaxWindow> r{};
  std::array<uint8_t, kMaxWindow> t{};
};

// Values are at most 3, two bits each: bits 0-9 the row, 10-19 the transposition costs, 20-21
// best, 32-63 the window's start.
uint64_t pack(const RowState& s) {
  uint64_t key = 0;
  for (int j = 0; j < kMaxWindow; ++j) {
    key |= uint64_t{s.r[j]} << (2 * j);
    key |= uint64_t{s.t[j]} << (10 + 2 * j);
  }
  return key | (uint64_t{s.best} << 20) | (uint64_t{s.lo} << 32);
}

RowState unpack(uint64_t key) {
  RowState s;
  for (int j = 0; j < kMaxWindow; ++j) {
    s.r[j] = static_cast<uint8_t>((key >> (2 * j)) & 3);
    s.t[j] = static_cast<uint8_t>((key >> (10 + 2 * j)) & 3);
  }
  s.best = static_cast<uint8_t>((key >> 20) & 3);
  s.lo = static_cast<uint32_t>(key >> 32);
  return s;
}

// The character automaton: states numbered in discovery order (0 dead), `next` holding one row
// of (distinct text characters + 1) targets per state, the last column for other characters.
struct CharDfa {
  std::vector<char32_t> chars;  // distinct text characters, ascending
  size_t columns = 0;
  std::vector<uint32_t> next;
  std::vector<uint8_t> distance;  // per state, kFar when not matching
  std::vector<uint8_t> accepts_all;
  uint32_t start = kDead;

  size_t num_states() const { return distance.size(); }
  uint32_t other_column() const { return static_cast<uint32_t>(columns - 1); }
  // The column of `c`: its rank among the text's characters, or the other column.
  uint32_t column_of(char32_t c) const {
    auto it = std::lower_bound(chars.begin(), chars.end(), c);
    if (it != chars.end() && *it == c) return static_cast<uint32_t>(it - chars.begin());
    return other_column();
  }
};

class CharDfaBuilder {
 public:
  CharDfaBuilder(const std::vector<char32_t>& text, uint8_t max_distance, bool transposition,
                 bool prefix)
      : q_(text),
        n_(static_cast<uint32_t>(text.size())),
        far_(static_cast<uint8_t>(max_distance + 1)),
        width_(2 * max_distance + 1),
        transposition_(transposition),
        prefix_(prefix) {}

  CharDfa build() {
    dfa_.chars = q_;
    std::sort(dfa_.chars.begin(), dfa_.chars.end());
    dfa_.chars.erase(std::unique(dfa_.chars.begin(), dfa_.chars.end()), dfa_.chars.end());
    dfa_.columns = dfa_.chars.size() + 1;
    q_columns_.resize(n_);
    for (uint32_t i = 0; i < n_; ++i) q_columns_[i] = dfa_.column_of(q_[i]);

    RowState dead = all_far(far_);
    intern(dead, kFar);

    RowState start;
    start.lo = 0;
    start.best = far_;
    for (int j = 0; j < kMaxWindow; ++j) {
      bool within = j < width_ && static_cast<uint32_t>(j) <= n_ && j < far_;
      start.r[j] = within ? static_cast<uint8_t>(j) : far_;
      start.t[j] = far_;
    }
    uint8_t dist = kFar;
    if (n_ < far_) {
      dist = static_cast<uint8_t>(n_);
      if (prefix_) start.best = static_cast<uint8_t>(n_);
    }
    dfa_.start = intern(normalize(start), dist);

    std::vector<uint32_t> done;
    for (uint32_t id = 1; id < keys_.size(); ++id) {
      RowState s = unpack(keys_[id]);
      dfa_.next.resize((size_t{id} + 1) * dfa_.columns);
      uint32_t* row = &dfa_.next[size_t{id} * dfa_.columns];
      uint32_t other = transition(s, kOtherChar);
      std::fill(row, row + dfa_.columns, other);
      // Only the text characters near the window can act differently from an other character.
      done.clear();
      int64_t from = std::max<int64_t>(int64_t{s.lo} - 2, 0);
      int64_t to = std::min<int64_t>(int64_t{s.lo} + width_, n_);
      for (int64_t j = from; j < to; ++j) {
        uint32_t col = q_columns_[j];
        if (std::find(done.begin(), done.end(), col) != done.end()) continue;
        done.push_back(col);
        row[col] = transition(s, q_[j]);
      }
    }
    dfa_.next.resize(keys_.size() * dfa_.columns);
    return std::move(dfa_);
  }

 private:
  static RowState all_far(uint8_t far) {
    RowState s;
    s.lo = 0;
    s.best = far;
    s.r.fill(far);
    s.t.fill(far);
    return s;
  }

  // The state reached from `s` by reading `c`.
  uint32_t transition(const RowState& s, char32_t c) {
    const int64_t lo = s.lo;
    auto old_r = [&](int64_t i) -> int {
      int64_t j = i - lo;
      return j >= 0 && j < width_ ? s.r[j] : far_;
    };
    auto old_t = [&](int64_t i) -> int {
      int64_t j = i - lo;
      return j >= 0 && j < width_ ? s.t[j] : far_;
    };
    // New values within the distance can only lie in [lo, lo + width].
    std::array<uint8_t, kMaxWindow + 1> nr;
    std::array<uint8_t, kMaxWindow + 1> nt;
    nr.fill(far_);
    nt.fill(far_);
    const int64_t hi = std::min<int64_t>(lo + width_, n_);
    for (int64_t i = lo; i <= hi; ++i) {
      const size_t j = static_cast<size_t>(i - lo);
      int v = old_r(i) + 1;  // the character read is an extra one
      if (i >= 1) {
        v = std::min(v, old_r(i - 1) + (q_[i - 1] == c ? 0 : 1));  // match or substitution
        if (i > lo) v = std::min(v, nr[j - 1] + 1);                // a text character missing
        if (transposition_ && i >= 2) {
          if (q_[i - 2] == c) v = std::min(v, old_t(i));  // the second half of a swap
          if (q_[i - 1] == c) nt[j] = static_cast<uint8_t>(std::min<int>(old_r(i - 2) + 1, far_));
        }
      }
      nr[j] = static_cast<uint8_t>(std::min<int>(v, far_));
    }
    uint8_t dist = kFar;
    RowState out;
    out.lo = s.lo;
    out.best = s.best;
    uint8_t at_end = n_ <= hi && n_ >= lo ? nr[n_ - lo] : far_;
    if (prefix_) {
      out.best = std::min(out.best, at_end);
      if (out.best < far_) dist = out.best;
    } else if (at_end < far_) {
      dist = at_end;
    }
    const size_t len = static_cast<size_t>(hi - lo + 1);
    return intern(window(out, nr, nt, len), dist);
  }

  // Re-centres the window of new values on its first value within the distance.
  RowState window(RowState out, const std::array<uint8_t, kMaxWindow + 1>& nr,
                  const std::array<uint8_t, kMaxWindow + 1>& nt, size_t len) {
    // In prefix mode values no better than the best distance reached can no longer matter.
    const uint8_t cap = prefix_ ? std::min(out.best, far_) : far_;
    auto keep = [&](uint8_t v) { return v < cap ? v : far_; };
    size_t first = len;
    for (size_t j = 0; j < len; ++j) {
      if (keep(nr[j]) < far_ || keep(nt[j]) < far_) {
        first = j;
        break;
      }
    }
    if (first == len) {
      RowState s = all_far(far_);
      s.best = out.best;
      return s;
    }
    out.lo += static_cast<uint32_t>(first);
    for (int j = 0; j < kMaxWindow; ++j) {
      size_t src = first + j;
      bool in = j < width_ && src < len;
      out.r[j] = in ? keep(nr[src]) : far_;
      out.t[j] = in ? keep(nt[src]) : far_;
    }
    for (size_t src = first + width_; src < len; ++src) {
      VANTREL_ASSERT(keep(nr[src]) == far_ && keep(nt[src]) == far_,
                     "Levenshtein row wider than its window");
    }
    return out;
  }

  // `s` in the canonical window form, so that equal rows get equal keys.
  RowState normalize(const RowState& s) {
    std::array<uint8_t, kMaxWindow + 1> nr;
    std::array<uint8_t, kMaxWindow + 1> nt;
    nr.fill(far_);
    nt.fill(far_);
    std::copy(s.r.begin(), s.r.end(), nr.begin());
    std::copy(s.t.begin(), s.t.end(), nt.begin());
    RowState out = s;
    return window(out, nr, nt, kMaxWindow);
  }

  uint32_t intern(const RowState& s, uint8_t dist) {
    uint64_t key = pack(s);
    bool inserted = false;
    uint32_t id = map_.find_or_insert(key, static_cast<uint32_t>(keys_.size()), inserted);
    if (inserted) {
      VANTREL_ASSERT(keys_.size() < UINT32_MAX / 8, "Levenshtein automaton too large");
      keys_.push_back(key);
      dfa_.distance.push_back(dist);
      bool row_far = std::all_of(s.r.begin(), s.r.end(), [&](uint8_t v) { return v == far_; }) &&
                     std::all_of(s.t.begin(), s.t.end(), [&](uint8_t v) { return v == far_; });
      dfa_.accepts_all.push_back(row_far && s.best < far_);
    }
    return id;
  }

  const std::vector<char32_t>& q_;
  const uint32_t n_;
  const uint8_t far_;
  const int width_;
  const bool transposition_;
  const bool prefix_;
  std::vector<uint32_t> q_columns_;
  StateMap map_;
  std::vector<uint64_t> keys_;
  CharDfa dfa_;
};

// The multi-byte characters of the text as a trie of their encodings. Node 0 is the root; a
// child is another node, or (at the last byte) the column of the character it completes.
struct ByteTrie {
  struct Child {
    uint8_t byte;
    bool leaf;
    uint32_t target;  // node number, or column for a leaf
  };
  struct Node {
    uint8_t depth = 0;  // bytes consumed
    uint8_t len = 0;    // length of the characters below
    std::vector<Child> children;
    std::vector<uint32_t> columns;  // every character completed below
  };
  std::vector<Node> nodes{1};

  const Child* find(uint32_t node, uint8_t byte) const {
    for (const Child& c : nodes[node].children) {
      if (c.byte == byte) return &c;
    }
    return nullptr;
  }

  void add(const std::string& enc, uint32_t column) {
    uint32_t node = 0;
    const uint8_t len = static_cast<uint8_t>(enc.size());
    for (size_t i = 0; i < enc.size(); ++i) {
      const uint8_t b = static_cast<uint8_t>(enc[i]);
      if (i > 0) nodes[node].columns.push_back(column);
      if (i + 1 == enc.size()) {
        nodes[node].children.push_back({b, true, column});
        return;
      }
      const Child* c = find(node, b);
      if (c) {
        node = c->target;
        continue;
      }
      uint32_t child = static_cast<uint32_t>(nodes.size());
      nodes.push_back(Node{static_cast<uint8_t>(i + 1), len, {}, {}});
      nodes[node].children.push_back({b, false, child});
      node = child;
    }
  }
};

// The sequence length a lead byte announces, 1 for ASCII, 0 for a byte that starts nothing.
int sequence_len(uint8_t b) {
  if (b < 0x80) return 1;
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  return 0;
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The byte automaton's tables.
struct ByteTables {
  uint32_t start = kDead;
  size_t num_classes = 0;
  std::array<uint8_t, 256> byte_class{};
  std::vector<uint32_t> table;
  std::vector<uint8_t> distance;
};

// Compiles the character automaton to bytes. Byte states: the character states under their own
// numbers, then states inside a character: "inner" (character state, trie node) while the bytes
// still spell a prefix of text characters, "skip" (bytes left, character state reached after)
// once the character is known to be an other one.
class ByteCompiler {
 public:
  ByteCompiler(const CharDfa& dfa, ByteTables& out) : dfa_(dfa), out_(out) {}

  void compile() {
    for (uint32_t col = 0; col + 1 < dfa_.columns; ++col) {
      std::string enc;
      utf8::append(dfa_.chars[col], enc);
      if (enc.size() > 1) trie_.add(enc, col);
    }
    assign_byte_classes();
    extras_.clear();
    const size_t char_states = dfa_.num_states();
    size_t ncls = out_.num_classes;
    std::vector<uint8_t>& distance = out_.distance;
    distance.assign(dfa_.distance.begin(), dfa_.distance.end());
    std::vector<uint32_t>& table = out_.table;
    // Extra states: at most one per (character state, trie node) and three skips per character
    // state. Reserving the bound keeps the rows in place; pages never written cost nothing.
    table.reserve(char_states * (trie_.nodes.size() + 3) * ncls);
    for (size_t id = 0; id < char_states + extras_.size(); ++id) {
      table.resize((id + 1) * ncls);
      if (id < char_states) {
        fill_char_row(static_cast<uint32_t>(id), &table[id * ncls]);
      } else {
        fill_extra_row(extras_[id - char_states], &table[id * ncls]);
      }
    }
    distance.resize(char_states + extras_.size(), kFar);
    out_.start = dfa_.start;
  }

 private:
  struct Extra {
    bool inner;
    uint32_t state;  // inner: the character state; skip: the state reached at the end
    uint32_t arg;    // inner: the trie node; skip: continuation bytes left
  };

  // Every byte of the text's encoding is a class of its own; the other bytes are grouped by the
  // part they play in UTF-8.
  void assign_byte_classes() {
    std::array<bool, 256> in_text{};
    for (char32_t c : dfa_.chars) {
      std::string enc;
      utf8::append(c, enc);
      for (char b : enc) in_text[static_cast<uint8_t>(b)] = true;
    }
    std::array<int, 7> role_class;
    role_class.fill(-1);
    size_t ncls = 0;
    for (int b = 0; b < 256; ++b) {
      int cls;
      if (in_text[b]) {
        cls = static_cast<int>(ncls++);
      } else {
        int role =
            is_continuation(static_cast<uint8_t>(b)) ? 5 : sequence_len(static_cast<uint8_t>(b));
        if (role_class[role] < 0) role_class[role] = static_cast<int>(ncls++);
        cls = role_class[role];
      }
      out_.byte_class[b] = static_cast<uint8_t>(cls);
      if (class_byte_.size() <= static_cast<size_t>(cls))
        class_byte_.push_back(static_cast<uint8_t>(b));
    }
    out_.num_classes = ncls;
    for (uint8_t b : class_byte_) {
      class_len_.push_back(sequence_len(b));
      class_column_.push_back(b < 0x80 ? dfa_.column_of(b) : dfa_.other_column());
    }
  }

  uint32_t target(uint32_t state, uint32_t column) const {
    return dfa_.next[size_t{state} * dfa_.columns + column];
  }

  uint32_t extra(bool inner, uint32_t state, uint32_t arg) {
    VANTREL_ASSERT(arg < (1u << 24), "Levenshtein automaton too large");
    uint64_t key = (uint64_t{inner} << 63) | (uint64_t{state} << 24) | arg;
    bool inserted = false;
    uint32_t id = map_.find_or_insert(
        key, static_cast<uint32_t>(dfa_.num_states() + extras_.size()), inserted);
    if (inserted) {
      VANTREL_ASSERT(id < UINT32_MAX / 2, "Levenshtein automaton too large");
      extras_.push_back({inner, state, arg});
    }
    return id;
  }

  // The state that skips `left` continuation bytes and then is `then`.
  uint32_t skip(uint32_t left, uint32_t then) {
    if (left == 0 || then == kDead) return then;
    return extra(false, then, left);
  }

  // The state inside a character below trie node `node`, after character state `state`: dead
  // when no character it can complete leads anywhere, a shared skip state when every one of them
  // acts like an other character (most do: only characters near the state's window matter).
  uint32_t inner(uint32_t state, uint32_t node) {
    const ByteTrie::Node& n = trie_.nodes[node];
    const uint32_t other = target(state, dfa_.other_column());
    bool alive = other != kDead;
    bool all_other = true;
    for (uint32_t col : n.columns) {
      const uint32_t t = target(state, col);
      alive = alive || t != kDead;
      all_other = all_other && t == other;
    }
    if (!alive) return kDead;
    if (all_other) return skip(static_cast<uint32_t>(n.len - n.depth), other);
    return extra(true, state, node);
  }

  // A row is filled per kind of byte, so that the targets shared by many classes are looked up
  // once per row.
  void fill_char_row(uint32_t state, uint32_t* row) {
    const size_t ncls = out_.num_classes;
    if (state == kDead || dfa_.accepts_all[state]) {
      std::fill(row, row + ncls, state);
      return;
    }
    const uint32_t other = target(state, dfa_.other_column());
    uint32_t after_lead[5];
    for (uint32_t len = 2; len <= 4; ++len) after_lead[len] = skip(len - 1, other);
    for (size_t k = 0; k < ncls; ++k) {
      const int len = class_len_[k];
      row[k] = len == 0 ? kDead : len == 1 ? target(state, class_column_[k]) : after_lead[len];
    }
    for (const ByteTrie::Child& c : trie_.nodes[0].children) {
      row[out_.byte_class[c.byte]] = inner(state, c.target);
    }
  }

  void fill_extra_row(Extra e, uint32_t* row) {
    uint32_t next;
    if (e.inner) {
      const ByteTrie::Node& node = trie_.nodes[e.arg];
      const uint32_t left = static_cast<uint32_t>(node.len - node.depth - 1);
      next = skip(left, target(e.state, dfa_.other_column()));
    } else {
      next = skip(e.arg - 1, e.state);
    }
    for (size_t k = 0; k < out_.num_classes; ++k) {
      row[k] = is_continuation(class_byte_[k]) ? next : kDead;
    }
    if (!e.inner) return;
    for (const ByteTrie::Child& c : trie_.nodes[e.arg].children) {
      row[out_.byte_class[c.byte]] = c.leaf ? target(e.state, c.target) : inner(e.state, c.target);
    }
  }

  const CharDfa& dfa_;
  ByteTables& out_;
  ByteTrie trie_;
  std::vector<uint8_t> class_byte_;     // a byte of each class
  std::vector<int> class_len_;          // per class: its bytes' sequence length, 0 when none
  std::vector<uint32_t> class_column_;  // per ASCII class: its character's column
  std::vector<Extra> extras_;
  StateMap map_;
};

}  // namespace

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(uint8_t max_distance,
                                                         bool transposition_cost_one)
    : max_distance_(max_distance), transposition_cost_one_(transposition_cost_one) {
  VANTREL_ASSERT(max_distance <= kMaxDistance, "Levenshtein distance above the builders' range");
}

std::shared_ptr<const LevenshteinAutomaton> LevenshteinAutomatonBuilder::build(
    std::string_view text, bool prefix) const {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    chars.push_back(d.code_point);
    i += d.len;
  }
  VANTREL_ASSERT(chars.size() < (uint64_t{1} << 31), "Levenshtein text too long");
  CharDfa dfa = CharDfaBuilder(chars, max_distance_, transposition_cost_one_, prefix).build();
  ByteTables tables;
  ByteCompiler(dfa, tables).compile();
  auto automaton = std::shared_ptr<LevenshteinAutomaton>(new LevenshteinAutomaton());
  automaton->start_ = tables.start;
  automaton->num_states_ = tables.distance.size();
  automaton->num_classes_ = tables.num_classes;
  std::copy(tables.byte_class.begin(), tables.byte_class.end(), automaton->byte_class_);
  automaton->table_ = std::move(tables.table);
  automaton->distance_ = std::move(tables.distance);
  return automaton;
}

const LevenshteinAutomatonBuilder& LevenshteinBuilderCache::get(uint8_t distance,
                                                                bool transposition_cost_one) {
  VANTREL_ASSERT(distance <= LevenshteinAutomatonBuilder::kMaxDistance,
                 "Levenshtein distance above the builders' range");
  struct Slot {
    std::once_flag once;
    std::unique_ptr<const LevenshteinAutomatonBuilder> builder;
  };
  static Slot slots[LevenshteinAutomatonBuilder::kMaxDistance + 1][2];
  Slot& slot = slots[distance][transposition_cost_one ? 1 : 0];
  std::call_once(slot.once, [&] {
    slot.builder =
        std::make_unique<const LevenshteinAutomatonBuilder>(distance, transposition_cost_one);
  });
  return *slot.builder;
}

}  // namespace vantrel
