// Streaming a transducer's keys in increasing order: a depth-first walk with one stack entry per
// depth, positioned at the lower bound first, ended at the upper bound, and pruned by the
// automaton's `can_match` before a subtree is entered.
#include <algorithm>

#include "engine/fst/fst.h"
#include "engine/fst/fst_node.h"

namespace vantrel {

using namespace fst_detail;

namespace {

int compare_keys(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

FstStream::FstStream(const Fst& fst, Bound lower, Bound upper,
                     std::shared_ptr<const Automaton> automaton)
    : bytes_(fst.bytes_),
      version_(fst.version_),
      automaton_(std::move(automaton)),
      upper_(std::move(upper)),
      max_keys_(fst.num_keys_) {
  key_.reserve(128);
  // A walk over every key can hold the transducer to the key count of its tail.
  counts_every_key_ = !automaton_ && upper_.kind == BoundKind::Unbounded &&
                      (lower.kind == BoundKind::Unbounded ||
                       (lower.kind == BoundKind::Included && lower.key.empty()));
  const uint8_t* data = bytes_.data();
  const uint64_t len = bytes_.len();
  FstNode node;
  if (!decode_node(data, len, version_, fst.root_, node)) {
    fail(FstError::format());
    return;
  }
  Automaton::State state = automaton_ ? automaton_->start() : 0;
  // An open bound is open whatever key it happens to carry.
  if (lower.kind == BoundKind::Unbounded || lower.key.empty()) {
    if (lower.kind != BoundKind::Excluded && node.is_final) pending_empty_ = node.final_output;
    stack_.push_back({node, 0, 0, state});
    return;
  }
  uint64_t output = 0;
  for (uint8_t b : lower.key) {
    int i = node_find_input(data, node, b);
    if (i == -2) {
      fail(FstError::format());
      return;
    }
    if (i == -1) {
      // The bound leaves the transducer here: continue with the first greater input.
      uint32_t next = 0;
      while (next < node.ntrans && node_input(data, node, next) <= b) ++next;
      stack_.push_back({node, next, output, state});
      return;
    }
    FstTransition t;
    if (!node_transition(data, node, static_cast<uint32_t>(i), t)) {
      fail(FstError::format());
      return;
    }
    stack_.push_back({node, static_cast<uint32_t>(i) + 1, output, state});
    key_.push_back(b);
    output += t.output;
    if (automaton_) state = automaton_->accept(state, b);
    if (!decode_node(data, len, version_, t.addr, node)) {
      fail(FstError::format());
      return;
    }
  }
  if (lower.kind == BoundKind::Included) {
    // Step back one transition so that the bound key itself comes next if it is stored.
    stack_.back().next -= 1;
    key_.pop_back();
  } else {
    stack_.push_back({node, 0, output, state});
  }
}

FstStream::~FstStream() = default;
FstStream::FstStream(FstStream&&) noexcept = default;
FstStream& FstStream::operator=(FstStream&&) noexcept = default;

bool FstStream::fail(FstError e) {
  error_ = std::move(e);
  stack_.clear();
  pending_empty_.reset();
  return false;
}

std::optional<IoError> FstStream::error() const {
  if (!error_) return std::nullopt;
  return error_->to_io_error();
}

bool FstStream::out_of_upper_bound() const {
  switch (upper_.kind) {
    case BoundKind::Unbounded:
      return false;
    case BoundKind::Included:
      return compare_keys(key_, upper_.key) > 0;
    case BoundKind::Excluded:
      return compare_keys(key_, upper_.key) >= 0;
  }
  return false;
}

bool FstStream::advance() {
  if (error_) return false;
  if (pending_empty_) {
    uint64_t v = *pending_empty_;
    pending_empty_.reset();
    if (out_of_upper_bound()) {
      stack_.clear();
      return false;
    }
    if (++keys_passed_ > max_keys_) return fail(FstError::format());
    if (!automaton_ || automaton_->is_match(automaton_->start())) {
      value_ = v;
      return true;
    }
  }
  const uint8_t* data = bytes_.data();
  const uint64_t len = bytes_.len();
  while (!stack_.empty()) {
    StreamEntry& top = stack_.back();
    if (top.next >= top.node.ntrans || (automaton_ && !automaton_->can_match(top.state))) {
      stack_.pop_back();
      if (!key_.empty()) key_.pop_back();
      continue;
    }
    FstTransition t;
    if (!node_transition(data, top.node, top.next, t)) return fail(FstError::format());
    // Keys come out in order only while each node's inputs increase; damaged inputs must not
    // pass for a stream that is merely out of order.
    if (top.next > 0 && top.node.kind == kMulti &&
        node_input(data, top.node, top.next - 1) >= t.input) {
      return fail(FstError::format());
    }
    ++top.next;
    const uint64_t output = top.output + t.output;
    Automaton::State state = 0;
    bool match = true;
    if (automaton_) {
      state = automaton_->accept(top.state, t.input);
      match = automaton_->is_match(state);
    }
    FstNode target;
    // Every node but an empty transducer's root leads to a key; a dead end is damage.
    if (!decode_node(data, len, version_, t.addr, target) ||
        (target.ntrans == 0 && !target.is_final)) {
      return fail(FstError::format());
    }
    key_.push_back(t.input);
    if (out_of_upper_bound()) {
      stack_.clear();
      return false;
    }
    const bool is_final = target.is_final;
    const uint64_t final_output = target.final_output;
    stack_.push_back({target, 0, output, state});
    if (is_final) {
      // Damaged targets can make a small transducer spell more keys than it holds; counting
      // the keys passed bounds the walk.
      if (++keys_passed_ > max_keys_) return fail(FstError::format());
      if (match) {
        value_ = output + final_output;
        return true;
      }
    }
  }
  // Fewer keys than the tail declares means damage removed some (a cleared final flag, a
  // shortened transition list).
  if (counts_every_key_ && keys_passed_ != max_keys_) return fail(FstError::format());
  return false;
}

FstStreamUnion::FstStreamUnion(std::vector<std::unique_ptr<KeyStream>> streams)
    : streams_(std::move(streams)) {}
FstStreamUnion::~FstStreamUnion() = default;
FstStreamUnion::FstStreamUnion(FstStreamUnion&&) noexcept = default;

namespace {

// Orders the heap so that the smallest (key, value) is at the front.
struct SlotGreater {
  template <class S>
  bool operator()(const S& a, const S& b) const {
    int c = compare_keys(a.key, b.key);
    return c != 0 ? c > 0 : a.value > b.value;
  }
};

}  // namespace

void FstStreamUnion::heap_push(Slot slot) {
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), SlotGreater{});
}

FstStreamUnion::Slot FstStreamUnion::heap_pop() {
  std::pop_heap(heap_.begin(), heap_.end(), SlotGreater{});
  Slot s = std::move(heap_.back());
  heap_.pop_back();
  return s;
}

bool FstStreamUnion::refill(Slot slot) {
  KeyStream& stream = *streams_[slot.index];
  if (stream.advance()) {
    auto k = stream.key();
    slot.key.assign(k.begin(), k.end());
    slot.value = stream.value();
    heap_push(std::move(slot));
    return true;
  }
  if (auto e = stream.error()) {
    error_ = std::move(e);
    heap_.clear();
    return false;
  }
  return true;
}

bool FstStreamUnion::advance() {
  if (error_) return false;
  if (!started_) {
    started_ = true;
    for (size_t i = 0; i < streams_.size(); ++i) {
      Slot s{i, {}, 0};
      s.key.reserve(64);
      if (!refill(std::move(s))) return false;
    }
  } else {
    for (Slot& s : taken_) {
      if (!refill(std::move(s))) {
        taken_.clear();
        return false;
      }
    }
    taken_.clear();
  }
  if (heap_.empty()) return false;
  Slot first = heap_pop();
  key_.assign(first.key.begin(), first.key.end());
  values_.clear();
  values_.push_back({first.index, first.value});
  taken_.push_back(std::move(first));
  while (!heap_.empty() && compare_keys(heap_.front().key, key_) == 0) {
    Slot s = heap_pop();
    values_.push_back({s.index, s.value});
    taken_.push_back(std::move(s));
  }
  return true;
}

}  // namespace vantrel
