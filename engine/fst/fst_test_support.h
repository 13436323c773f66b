// Test helper for damage sweeps over transducer bytes and the structures that embed them: which
// bytes a lookup of a key reads, taken from the undamaged bytes. A change outside those bytes must
// leave the lookup's answer as it was.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/endian.h"
#include "engine/fst/fst_node.h"

namespace vantrel::testing_fst {

// Half-open byte ranges.
using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// The bytes `Fst::get(key)` reads in the transducer `fst` (undamaged, at least 32 bytes): the
// header (the version decides the node layout), the root address in the tail and every node on
// the key's path, as far as the path goes. Offsets are shifted by `base`.
inline ByteRanges fst_lookup_reads(std::span<const uint8_t> fst, std::string_view key,
                                   uint64_t base = 0) {
  using namespace fst_detail;
  const uint64_t len = fst.size();
  ByteRanges reads = {{base, base + kHeaderLen}, {base + len - 8, base + len}};
  const uint64_t version = read_le<uint64_t>(fst.data());
  FstNode node;
  uint64_t addr = read_le<uint64_t>(fst.data() + len - 8);
  for (size_t depth = 0;; ++depth) {
    if (!decode_node(fst.data(), len, version, addr, node)) break;
    if (addr != kEmptyNodeAddress) reads.emplace_back(base + node.start, base + node.addr + 1);
    if (depth == key.size()) break;
    int i = node_find_input(fst.data(), node, static_cast<uint8_t>(key[depth]));
    if (i < 0) break;
    FstTransition t;
    if (!node_transition(fst.data(), node, static_cast<uint32_t>(i), t)) break;
    addr = t.addr;
  }
  return reads;
}

inline bool reads_byte(const ByteRanges& reads, uint64_t pos) {
  return std::any_of(reads.begin(), reads.end(),
                     [&](const auto& r) { return pos >= r.first && pos < r.second; });
}

}  // namespace vantrel::testing_fst
