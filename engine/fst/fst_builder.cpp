// Compiling sorted keys into transducer bytes. The builder keeps one unfinished node per byte of
// the last key; when a new key leaves that path, the nodes below the shared prefix are written
// (children first). A fixed-size registry of recently written nodes shares equal suffixes.
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/fst/fst.h"
#include "engine/fst/fst_node.h"

namespace vantrel {

using namespace fst_detail;

namespace {

// The registry has 10,000 rows of 2 cells, and a node's hash picks its row. Only recently compiled
// nodes are remembered, so an evicted node that recurs is written again rather than shared.
constexpr size_t kRegistryRows = 10000;
constexpr size_t kRegistryCellsPerRow = 2;
// The buffer is handed to the sink only between keys, once it holds at least 64 KiB.
constexpr size_t kFlushThreshold = 64 * 1024;

// A node under construction whose transitions already point at compiled child addresses.
struct PendingNode {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<FstTransition> transitions;

  void reset() {
    is_final = false;
    final_output = 0;
    transitions.clear();
  }
  // All fields, every transition included, must match. The registry only runs this after the
  // hashes agree.
  friend bool operator==(const PendingNode& a, const PendingNode& b) {
    if (a.is_final != b.is_final || a.final_output != b.final_output ||
        a.transitions.size() != b.transitions.size()) {
      return false;
    }
    for (size_t i = 0; i < a.transitions.size(); ++i) {
      const FstTransition& x = a.transitions[i];
      const FstTransition& y = b.transitions[i];
      if (x.input != y.input || x.output != y.output || x.addr != y.addr) return false;
    }
    return true;
  }
};

// The transition along the last key's path, whose target is still unfinished and so has no address
// yet.
struct PendingTransition {
  uint8_t input;
  uint64_t output;
};

struct UnfinishedEntry {
  PendingNode node;
  std::optional<PendingTransition> last;
};

struct RegistryCell {
  PendingNode node;
  uint64_t hash = 0;  // of `node`: most misses are told apart without touching its transitions
  // `kNoNodeAddress` marks a cell that holds no compiled node.
  uint64_t addr = kNoNodeAddress;
};

// Folds finality, the final output and each transition's input, output and address into the
// running value by xor followed by multiply. Transition order therefore changes the hash.
uint64_t node_hash(const PendingNode& node) {
  constexpr uint64_t kPrime = 0x100000001B3ULL;
  uint64_t h = 0xCBF29CE484222325ULL;
  h = (h ^ (node.is_final ? 1 : 0)) * kPrime;
  h = (h ^ node.final_output) * kPrime;
  for (const FstTransition& t : node.transitions) {
    h = (h ^ t.input) * kPrime;
    h = (h ^ t.output) * kPrime;
    h = (h ^ t.addr) * kPrime;
  }
  return h;
}

}  // namespace

struct FstBuilder::Impl {
  // The version and type are written to the front of `buf`, so every node address from `count()`
  // includes these 16 header bytes. Sixty-four spare stack entries are made up front, and depth
  // starts at 1 for the root.
  explicit Impl(Write& s) : sink(s), registry(kRegistryRows * kRegistryCellsPerRow) {
    buf.reserve(kFlushThreshold + 1024);
    append_le<uint64_t>(kVersion, buf);
    append_le<uint64_t>(0, buf);  // transducer type
    stack.resize(64);
    depth = 1;  // the empty, non-final root
  }

  Write& sink;
  std::vector<uint8_t> buf;
  uint64_t flushed = 0;
  std::optional<IoError> io_error;
  bool finished = false;

  std::vector<UnfinishedEntry> stack;  // entries [0, depth) are live; the rest are spares
  size_t depth = 0;
  std::vector<RegistryCell> registry;
  std::vector<uint8_t> last_key;
  bool has_last_key = false;
  // The address of the node written most recently. `write_node` can encode a transition to it
  // without any address bytes.
  uint64_t last_addr = kNoNodeAddress;
  uint64_t num_keys = 0;

  // The absolute offset of the next byte, whether it has already been flushed or is still
  // buffered.
  uint64_t count() const { return flushed + buf.size(); }

  void flush_buffer() {
    // The first sink error is kept and every later flush becomes a no-op. Callers check `io_error`
    // after each flush.
    if (io_error || buf.empty()) return;
    auto r = sink.write_all(std::span<const uint8_t>(buf.data(), buf.size()));
    if (!r) {
      io_error = r.error();
      return;
    }
    flushed += buf.size();
    buf.clear();
  }

  UnfinishedEntry& push() {
    // The stack only grows when the spares run out. Spares keep their transition vectors' storage
    // for reuse.
    if (depth == stack.size()) stack.emplace_back();
    return stack[depth++];
  }

  // Moves the top entry's node into `out` and makes the slot a clean spare.
  void pop(PendingNode& out, std::optional<PendingTransition>& last) {
    // Swapping hands the caller's old transition storage to the slot, where `reset` clears it but
    // keeps its capacity.
    UnfinishedEntry& e = stack[--depth];
    std::swap(out.transitions, e.node.transitions);
    out.is_final = e.node.is_final;
    out.final_output = e.node.final_output;
    last = e.last;
    e.node.reset();
    e.last.reset();
  }

  // Registry: the cell holding an equal node (moved to the front of its row), or the claimed cell.
  RegistryCell* lookup(const PendingNode& node, bool& hit) {
    // Cell 0 holds the row's most recent node. A hit in cell 1 is swapped to the front. On a miss
    // the swap moves the newer node into cell 1, and the older one, now in cell 0, is overwritten.
    const uint64_t hash = node_hash(node);
    size_t row = static_cast<size_t>(hash % kRegistryRows);
    RegistryCell* cells = &registry[row * kRegistryCellsPerRow];
    if (cells[0].addr != kNoNodeAddress && cells[0].hash == hash && cells[0].node == node) {
      hit = true;
      return &cells[0];
    }
    if (cells[1].addr != kNoNodeAddress && cells[1].hash == hash && cells[1].node == node) {
      std::swap(cells[0], cells[1]);
      hit = true;
      return &cells[0];
    }
    // Evict the older cell and reuse its storage for a copy of the node.
    std::swap(cells[0], cells[1]);
    cells[0].node.is_final = node.is_final;
    cells[0].node.final_output = node.final_output;
    cells[0].node.transitions.assign(node.transitions.begin(), node.transitions.end());
    cells[0].hash = hash;
    // The address is filled in by `compile` once the node has been written.
    cells[0].addr = kNoNodeAddress;
    hit = false;
    return &cells[0];
  }

  uint64_t compile(const PendingNode& node) {
    // A final leaf with no output and no transitions is never written. It gets
    // `kEmptyNodeAddress`, and `write_node` encodes a transition to it as delta 0.
    if (node.is_final && node.transitions.empty() && node.final_output == 0) {
      return kEmptyNodeAddress;
    }
    VANTREL_ASSERT(node.transitions.size() <= 256,
                   "transducer node with more than 256 transitions");
    bool hit = false;
    RegistryCell* cell = lookup(node, hit);
    if (hit) return cell->addr;
    write_node(node);
    // Every node form writes its state byte last, so a node's address is its final byte.
    last_addr = count() - 1;
    cell->addr = last_addr;
    return last_addr;
  }

  // Writes the `n` lowest bytes of `v`, least significant first.
  void put_packed(uint64_t v, uint8_t n) {
    for (uint8_t i = 0; i < n; ++i) buf.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  void write_node(const PendingNode& node) {
    const uint64_t first = count();
    const size_t n = node.transitions.size();
    // Transitions store the distance back from this node's first byte to the target. A node
    // starting at 500 that points at 420 stores 80.
    auto delta_of = [first](uint64_t target) {
      return target == kEmptyNodeAddress ? 0 : first - target;
    };
    if (!node.is_final && n == 1) {
      const FstTransition& t = node.transitions[0];
      const uint8_t idx = kCommon.index_of[t.input];
      // A non-final node with one transition of output 0 to the node just written needs no output
      // or address bytes. It takes just the 0xC0-flagged state byte, preceded by the raw input
      // when `idx` is 0.
      if (t.output == 0 && t.addr == last_addr) {
        if (idx == 0) buf.push_back(t.input);
        buf.push_back(static_cast<uint8_t>(0xC0 | idx));
        return;
      }
      // Otherwise the output (omitted when 0) and the delta take `pack_size` bytes each. They are
      // followed by a byte with `tsize` in the high nibble and `osize` in the low nibble.
      const uint8_t osize = t.output == 0 ? 0 : pack_size(t.output);
      const uint64_t delta = delta_of(t.addr);
      const uint8_t tsize = pack_size(delta);
      put_packed(t.output, osize);
      put_packed(delta, tsize);
      buf.push_back(static_cast<uint8_t>(tsize << 4 | osize));
      if (idx == 0) buf.push_back(t.input);
      buf.push_back(static_cast<uint8_t>(0x80 | idx));
      return;
    }
    // The general form sizes every output and every delta to the largest among them. Outputs are
    // written only when the final output or some transition output is nonzero.
    bool has_outputs = node.is_final && node.final_output != 0;
    uint8_t osize = node.is_final ? pack_size(node.final_output) : 0;
    uint8_t tsize = 0;
    for (const FstTransition& t : node.transitions) {
      has_outputs = has_outputs || t.output != 0;
      osize = std::max(osize, pack_size(t.output));
      tsize = std::max(tsize, pack_size(delta_of(t.addr)));
    }
    if (has_outputs) {
      if (node.is_final) put_packed(node.final_output, osize);
      // Outputs, then deltas, then inputs, each run written from the last transition to the first.
      for (size_t i = n; i-- > 0;) put_packed(node.transitions[i].output, osize);
    }
    for (size_t i = n; i-- > 0;) put_packed(delta_of(node.transitions[i].addr), tsize);
    for (size_t i = n; i-- > 0;) buf.push_back(node.transitions[i].input);
    // Nodes with more than 32 transitions add a 256-byte table mapping each input byte to its
    // transition position, with 0xFF where there is none.
    if (n > 32) {
      uint8_t index[256];
      std::memset(index, 0xFF, sizeof index);
      for (size_t i = 0; i < n; ++i) index[node.transitions[i].input] = static_cast<uint8_t>(i);
      buf.insert(buf.end(), index, index + 256);
    }
    buf.push_back(static_cast<uint8_t>(tsize << 4 | (has_outputs ? osize : 0)));
    // Counts of 1 to 63 fit in the state byte. Other counts get a byte of their own just before
    // the pack-size byte, and 256 is written as 1. A 1 there is otherwise unused, because a count
    // of 1 always takes the small form.
    const bool small_count = n >= 1 && n <= 63;
    if (!small_count) buf.push_back(static_cast<uint8_t>(n == 256 ? 1 : n));
    buf.push_back(static_cast<uint8_t>((node.is_final ? 0x40 : 0) | (small_count ? n : 0)));
  }

  // Compiles entries `d+1` and above, deepest first, each becoming the target of its parent's
  // pending transition. If the last key was "abc" (depth 4) and the new key is "abd" (shared
  // prefix 2), only the "abc" leaf is compiled, and the "ab" node gains its 'c' transition.
  void compile_from(size_t d) {
    uint64_t addr = kNoNodeAddress;
    PendingNode node;
    std::optional<PendingTransition> last;
    while (depth > d + 1) {
      pop(node, last);
      if (addr == kNoNodeAddress) {
        // The first node popped is the last key's final leaf, which has no pending transition.
        VANTREL_ASSERT(!last,
                       "transducer builder: the last key's final node has a pending transition");
      } else {
        VANTREL_ASSERT(last.has_value(),
                       "transducer builder: an inner node lacks its pending transition");
        node.transitions.push_back({last->input, last->output, addr});
      }
      addr = compile(node);
    }
    UnfinishedEntry& top = stack[depth - 1];
    if (top.last) {
      VANTREL_ASSERT(addr != kNoNodeAddress,
                     "transducer builder: a pending transition has no target");
      top.node.transitions.push_back({top.last->input, top.last->output, addr});
      top.last.reset();
    }
  }

  // Moves `excess` out of the transition above this entry into every path below it: its final
  // output, its compiled transitions and its pending one.
  void add_output_prefix(UnfinishedEntry& e, uint64_t excess) {
    if (e.node.is_final) e.node.final_output += excess;
    for (FstTransition& t : e.node.transitions) t.output += excess;
    if (e.last) e.last->output += excess;
  }

  tl::expected<void, FstOrIoError> insert(std::span<const uint8_t> key, uint64_t output) {
    VANTREL_ASSERT(!finished, "transducer builder used after finish");
    if (io_error) return tl::unexpected(FstOrIoError(*io_error));
    if (has_last_key) {
      auto cmp = std::lexicographical_compare_three_way(key.begin(), key.end(), last_key.begin(),
                                                        last_key.end());
      if (cmp == 0) {
        return tl::unexpected(FstOrIoError(FstError::duplicate_key({key.begin(), key.end()})));
      }
      if (cmp < 0) {
        return tl::unexpected(FstOrIoError(
            FstError::out_of_order(last_key, std::vector<uint8_t>(key.begin(), key.end()))));
      }
    }
    last_key.assign(key.begin(), key.end());
    has_last_key = true;

    // The empty key sorts below every other key, so it can only be the first key. It just marks
    // the root final.
    if (key.empty()) {
      num_keys = 1;
      stack[0].node.is_final = true;
      stack[0].node.final_output = output;
      return {};
    }

    size_t i = 0;
    uint64_t remaining = output;
    // Along the shared prefix each pending transition keeps min(its output, remaining), and the
    // rest is pushed into the child. With "ab"→5 held as 'a'=5 and 'b'=0, inserting "ac"→3 leaves
    // 'a'=3 and 'b'=2, and 'c' gets 0.
    while (i < key.size() && i < depth && stack[i].last && stack[i].last->input == key[i]) {
      PendingTransition& t = *stack[i].last;
      uint64_t common = std::min(t.output, remaining);
      uint64_t excess = t.output - common;
      remaining -= common;
      t.output = common;
      ++i;
      if (excess > 0) add_output_prefix(stack[i], excess);
    }
    if (i == key.size()) {
      VANTREL_ASSERT(remaining == 0, "transducer builder: a prefix key was left with an output");
      return {};
    }
    // Counted only after the order checks pass, so rejected keys leave the count unchanged.
    ++num_keys;
    compile_from(i);
    if (io_error) return tl::unexpected(FstOrIoError(*io_error));

    UnfinishedEntry& top = stack[depth - 1];
    VANTREL_ASSERT(!top.last, "transducer builder: the node at the shared prefix is not compiled");
    // The first differing byte carries the remaining output. Deeper transitions carry 0, and the
    // new leaf is final.
    top.last = PendingTransition{key[i], remaining};
    for (size_t j = i + 1; j < key.size(); ++j) {
      UnfinishedEntry& e = push();
      e.last = PendingTransition{key[j], 0};
    }
    UnfinishedEntry& leaf = push();
    leaf.node.is_final = true;

    if (buf.size() >= kFlushThreshold) {
      flush_buffer();
      if (io_error) return tl::unexpected(FstOrIoError(*io_error));
    }
    return {};
  }

  tl::expected<void, IoError> finish() {
    VANTREL_ASSERT(!finished, "transducer builder used after finish");
    finished = true;
    if (io_error) return tl::unexpected(*io_error);
    // Compiles everything down to the root, then the root itself. An empty builder writes a
    // non-final root with no transitions. The key count and the root address follow as two 64-bit
    // values.
    compile_from(0);
    VANTREL_ASSERT(depth == 1 && !stack[0].last,
                   "transducer builder: unfinished nodes remain at finish");
    PendingNode root;
    std::optional<PendingTransition> last;
    pop(root, last);
    uint64_t root_addr = compile(root);
    append_le<uint64_t>(num_keys, buf);
    append_le<uint64_t>(root_addr, buf);
    flush_buffer();
    if (io_error) return tl::unexpected(*io_error);
    // The sink is flushed after the buffer. A failure of either is kept, and later calls report
    // it.
    auto r = sink.flush();
    if (!r) {
      io_error = r.error();
      return tl::unexpected(*io_error);
    }
    return {};
  }
};

FstBuilder::FstBuilder(Write& sink) : impl_(std::make_unique<Impl>(sink)) {}
FstBuilder::~FstBuilder() = default;
FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;

tl::expected<void, FstOrIoError> FstBuilder::insert(std::span<const uint8_t> key, uint64_t output) {
  return impl_->insert(key, output);
}

tl::expected<void, IoError> FstBuilder::finish() { return impl_->finish(); }

uint64_t FstBuilder::len() const { return impl_->num_keys; }
uint64_t FstBuilder::bytes_written() const { return impl_->count(); }

tl::expected<std::vector<uint8_t>, FstError> FstBuilder::build_in_memory(
    std::span<const std::pair<std::string, uint64_t>> entries) {
  std::vector<uint8_t> out;
  // `VecWriter` appends to `out`, so the finished transducer is in `out` when the builder is done.
  VecWriter writer(out);
  FstBuilder builder(writer);
  for (const auto& [key, value] : entries) {
    auto r = builder.insert(key, value);
    if (!r) {
      // With a memory sink, insert can only fail on key order, that is DuplicateKey or OutOfOrder.
      VANTREL_ASSERT(r.error().is_fst(), "writing to memory cannot fail");
      return tl::unexpected(r.error().fst());
    }
  }
  auto r = builder.finish();
  VANTREL_ASSERT(r.has_value(), "writing to memory cannot fail");
  return out;
}

}  // namespace vantrel
