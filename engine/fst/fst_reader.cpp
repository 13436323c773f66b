// Opening transducer bytes, decoding nodes and looking keys up.
#include "engine/common/endian.h"
#include "engine/fst/fst.h"
#include "engine/fst/fst_node.h"

namespace vantrel {

namespace fst_detail {

// Decodes from the state byte downwards. The top two bits pick the layout, and the low six bits
// are either a common-input index or a small transition count. `out.start` is set to the lowest
// byte of the node. Address 0 needs no bytes: it decodes as the final node with no transitions.
bool decode_node(const uint8_t* data, uint64_t len, uint64_t version, uint64_t addr, FstNode& out) {
  out = FstNode{};
  if (addr == kEmptyNodeAddress) {
    out.is_final = true;
    return true;
  }
  const uint64_t lo = kHeaderLen;
  // The length test comes first so that `len - kTailLen` cannot wrap; addresses inside the header
  // or the tail are rejected.
  if (len < kHeaderLen + kTailLen || addr < lo || addr >= len - kTailLen) return false;
  out.addr = addr;
  const uint8_t state = data[addr];
  const uint8_t idx = state & 0x3F;
  switch (state >> 6) {
    // The node is only the state byte, plus an input byte when there is no common index. Its
    // target is implied: it is `start - 1`, the byte just below.
    case 3: {  // one transition, output 0, to the node written just before
      out.kind = kSingleToPrevious;
      out.ntrans = 1;
      if (idx > 0) {
        out.input = kCommon.byte_of[idx];
        out.start = addr;
      } else {
        if (addr < lo + 1) return false;
        out.input = data[addr - 1];
        out.start = addr - 1;
      }
      return true;
    }
    // Layout from low to high: [output][delta][pack byte][input if not common][state]. For the
    // state byte 0x85 at 20, with 0x34 0x12 0x00 0x12 at 16..19: p = 19, pack 0x12 gives tsize 1
    // and osize 2, and start = 19 - 3 = 16. The delta is 0 (the empty node) and the output is
    // 0x1234.
    case 2: {  // one transition
      out.kind = kSingle;
      out.ntrans = 1;
      uint64_t p;
      if (idx > 0) {
        out.input = kCommon.byte_of[idx];
        if (addr < lo + 1) return false;
        p = addr - 1;
      } else {
        if (addr < lo + 2) return false;
        out.input = data[addr - 1];
        p = addr - 2;
      }
      out.pack_pos = p;
      out.tsize = data[p] >> 4;
      out.osize = data[p] & 0x0F;
      // A width above 8 could not be read into a uint64_t; such bytes can only come from damage.
      if (out.tsize > 8 || out.osize > 8) return false;
      uint64_t body = uint64_t{out.tsize} + out.osize;
      if (p < lo + body) return false;
      out.start = p - body;
      return true;
    }
    // Layout from low to high: [final output][outputs][deltas][inputs][256-byte index][pack
    // byte][count if idx 0][state]. Bit 0x40 of the state byte is the final flag.
    default: {  // any number of transitions, maybe final
      out.kind = kMulti;
      out.is_final = (state & 0x40) != 0;
      uint64_t p;
      if (idx > 0) {
        out.ntrans = idx;
        if (addr < lo + 1) return false;
        p = addr - 1;
      } else {
        if (addr < lo + 2) return false;
        uint8_t count = data[addr - 1];
        // A count of 256 does not fit in a byte. Counts 1..63 would fit in the state byte instead,
        // so a stored 1 is free to stand for 256.
        out.ntrans = count == 1 ? 256 : count;
        p = addr - 2;
      }
      out.pack_pos = p;
      out.tsize = data[p] >> 4;
      out.osize = data[p] & 0x0F;
      if (out.tsize > 8 || out.osize > 8) return false;
      // Version 1 files have no index. In version 2, nodes with 33 or more transitions carry a
      // 256-byte table that maps each input byte to its transition number.
      out.has_index = version >= 2 && out.ntrans > 32;
      // Example: a root 0x02 at 23 with 0x01 0x00 0x00 0x00 0x62 0x61 0x11 below it. That gives
      // ntrans 2, pack byte 0x11 at 22 (tsize 1, osize 1), and body 2 × 3 = 6, so start = 16.
      uint64_t body = (out.has_index ? 256 : 0) +
                      uint64_t{out.ntrans} * (1 + uint64_t{out.tsize} + out.osize) +
                      (out.is_final ? out.osize : 0);
      // Comparing against `lo + body` before subtracting keeps `start` at or above the header,
      // with no wrap.
      if (p < lo + body) return false;
      out.start = p - body;
      if (out.is_final && out.osize > 0)
        out.final_output = read_packed(data + out.start, out.osize);
      return true;
    }
  }
}

namespace {

// Targets lie below the node that points at them (children are written first); the empty node
// is 0. Anything else is damage.
bool resolve_target(const FstNode& node, uint64_t delta, uint64_t& target) {
  // A delta of 0 always means the empty node. Any other delta is measured down from the node's
  // lowest byte.
  if (delta == 0) {
    target = kEmptyNodeAddress;
    return true;
  }
  // `delta > node.start` is tested first so that the subtraction cannot wrap. For example, start
  // 16 with delta 8 would give 8, which lies in the header and is rejected.
  if (delta > node.start || node.start - delta < kHeaderLen) return false;
  target = node.start - delta;
  return true;
}

}  // namespace

bool node_transition(const uint8_t* data, const FstNode& node, uint32_t i, FstTransition& out) {
  if (i >= node.ntrans) return false;
  switch (node.kind) {
    case kSingleToPrevious:
      out.input = node.input;
      out.output = 0;
      // The target is the byte just below the node, and it too must lie above the header.
      if (node.start < kHeaderLen + 1) return false;
      out.addr = node.start - 1;
      return true;
    case kSingle: {
      out.input = node.input;
      // The delta sits just below the pack byte, and the output at `start`.
      uint64_t delta = read_packed(data + node.pack_pos - node.tsize, node.tsize);
      out.output = node.osize > 0 ? read_packed(data + node.start, node.osize) : 0;
      return resolve_target(node, delta, out.addr);
    }
    default: {
      const uint64_t n = node.ntrans;
      // `base` is the top of the inputs; the index, when present, lies between them and the pack
      // byte.
      const uint64_t base = node.pack_pos - (node.has_index ? 256 : 0);
      out.input = data[base - 1 - i];
      // Inputs, deltas and outputs are three arrays, each read downwards from the one above it.
      // With the two-transition root above (base 22, n 2, widths 1), transition 0 has input
      // data[21], delta data[19] and output data[17]. Transition 1 has data[20], data[18] and
      // data[16].
      uint64_t delta = read_packed(data + base - n - (uint64_t{i} + 1) * node.tsize, node.tsize);
      out.output =
          node.osize > 0
              ? read_packed(data + base - n - n * node.tsize - (uint64_t{i} + 1) * node.osize,
                            node.osize)
              : 0;
      return resolve_target(node, delta, out.addr);
    }
  }
}

// Single-transition kinds compare the one input; Multi nodes use the index when they have one, and
// otherwise scan the inputs.
int node_find_input(const uint8_t* data, const FstNode& node, uint8_t byte) {
  if (node.kind != kMulti) return node.ntrans == 1 && node.input == byte ? 0 : -1;
  if (node.has_index) {
    // An entry of `ntrans` or more means the byte has no transition. An entry that points at a
    // transition with a different input can only come from damage, so it gives -2.
    uint32_t i = data[node.pack_pos - 256 + byte];
    if (i >= node.ntrans) return -1;
    return node_input(data, node, i) == byte ? static_cast<int>(i) : -2;
  }
  // The scan stops as soon as it passes a larger input, which relies on the inputs being stored in
  // increasing order.
  const uint8_t* inputs_end = data + node.pack_pos;  // inputs run backwards from here
  for (uint32_t i = 0; i < node.ntrans; ++i) {
    uint8_t b = *(inputs_end - 1 - i);
    if (b == byte) return static_cast<int>(i);
    if (b > byte) return -1;
  }
  return -1;
}

}  // namespace fst_detail

using namespace fst_detail;

// The header holds the version at 0 and the type at 8. The tail holds the key count at `len - 16`
// and the root address at `len - 8`, all in little-endian order.
tl::expected<Fst, FstError> Fst::open(SharedBytes bytes) {
  const uint64_t len = bytes.len();
  if (len < kHeaderLen + kTailLen) return tl::unexpected(FstError::format());
  const uint8_t* data = bytes.data();
  uint64_t version = read_le<uint64_t>(data);
  // Versions 1 and 2 are accepted. The error always names kVersion (2) as the expected version,
  // even though 1 is accepted too.
  if (version != 1 && version != 2) return tl::unexpected(FstError::version(kVersion, version));
  Fst fst;
  fst.version_ = version;
  fst.type_ = read_le<uint64_t>(data + 8);
  fst.num_keys_ = read_le<uint64_t>(data + len - 16);
  fst.root_ = read_le<uint64_t>(data + len - 8);
  // Root 0 is the empty node, which needs no bytes. It is valid only in a file that is exactly
  // header plus tail, so a 33-byte file with root 0 is rejected.
  if (fst.root_ == kEmptyNodeAddress && len != kHeaderLen + kTailLen) {
    return tl::unexpected(FstError::format());
  }
  FstNode root;
  // Decoding the root here catches a root inside the header or the tail before any lookup is made.
  if (!decode_node(data, len, version, fst.root_, root)) return tl::unexpected(FstError::format());
  fst.root_final_ = root.is_final;
  fst.root_final_output_ = root.final_output;
  // The bytes are moved in only after every check has passed, so a failed open keeps nothing.
  fst.bytes_ = std::move(bytes);
  return fst;
}

// Follows the key one byte at a time, summing the outputs of the transitions taken, then adds the
// final output of the last node. With "a"→5 and "ab"→3 stored: "a" gives 3 + 2 = 5 and "ab" gives
// 3 + 0 + 0 = 3. An empty key answers from the root's final flag.
tl::expected<std::optional<uint64_t>, FstError> Fst::get(std::span<const uint8_t> key) const {
  const uint8_t* data = bytes_.data();
  const uint64_t len = bytes_.len();
  FstNode node;
  if (!decode_node(data, len, version_, root_, node)) return tl::unexpected(FstError::format());
  uint64_t sum = 0;
  for (uint8_t b : key) {
    int i = node_find_input(data, node, b);
    // A missing transition means the key is absent. -2, a failed transition or an undecodable
    // target falls through to a Format error.
    if (i == -1) return std::nullopt;
    FstTransition t;
    if (i < 0 || !node_transition(data, node, static_cast<uint32_t>(i), t) ||
        !decode_node(data, len, version_, t.addr, node)) {
      return tl::unexpected(FstError::format());
    }
    sum += t.output;
  }
  if (!node.is_final) return std::nullopt;
  return sum + node.final_output;
}

// State 0 is dead and stays dead. A state k from 1 to the prefix length means k - 1 prefix bytes
// have matched. Once the whole prefix has matched, the state is past the prefix length and stays
// there whatever bytes follow. With prefix "b": accept(1, 'b') gives 2, and accept(1, 'c') gives
// 0.
Automaton::State StartsWith::accept(State state, uint8_t byte) const {
  if (state == 0) return 0;
  if (state > prefix_.size()) return state;
  return static_cast<uint8_t>(prefix_[state - 1]) == byte ? state + 1 : 0;
}

}  // namespace vantrel
