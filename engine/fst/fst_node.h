// The transducer's node encoding, shared by the builder (writing) and the reader (decoding).
// Nodes are decoded backwards from their state byte; every decode checks that the node's bytes
// lie inside the node area [16, len - 16), and every transition that its target lies below the
// node, so damaged bytes can neither read out of range nor make a cycle.
#pragma once

#include <array>
#include <cstdint>

#include "engine/fst/fst.h"

namespace vantrel::fst_detail {

constexpr uint64_t kVersion = 2;
constexpr uint64_t kHeaderLen = 16;
constexpr uint64_t kTailLen = 16;
constexpr uint64_t kEmptyNodeAddress = 0;
constexpr uint64_t kNoNodeAddress = 1;

enum : uint8_t { kMulti = 0, kSingle = 1, kSingleToPrevious = 2 };

// Bytes a state byte can name by index 1..63 instead of storing them.
struct CommonInputTables {
  std::array<uint8_t, 256> index_of{};  // 0 when the byte has no index
  std::array<uint8_t, 64> byte_of{};
  constexpr CommonInputTables() {
    // The order fixes the indexes: t=1, e=2, /=3, o=4, ...
    constexpr char order[] = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
    for (int i = 0; i < 63; ++i) {
      auto b = static_cast<uint8_t>(order[i]);
      index_of[b] = static_cast<uint8_t>(i + 1);
      byte_of[i + 1] = b;
    }
  }
};
inline constexpr CommonInputTables kCommon{};

inline uint8_t pack_size(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

inline uint64_t read_packed(const uint8_t* p, uint8_t n) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

struct FstTransition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t addr = 0;
};

// Decodes the node whose state byte is at `addr`. False when the bytes are damaged.
bool decode_node(const uint8_t* data, uint64_t len, uint64_t version, uint64_t addr, FstNode& out);

// Transition `i` (< ntrans) of a decoded node. False when its target is out of place.
bool node_transition(const uint8_t* data, const FstNode& node, uint32_t i, FstTransition& out);

// The number of the transition on `byte`, -1 when there is none, -2 when the node is damaged.
int node_find_input(const uint8_t* data, const FstNode& node, uint8_t byte);

// The input byte of transition `i`.
inline uint8_t node_input(const uint8_t* data, const FstNode& node, uint32_t i) {
  if (node.kind != kMulti) return node.input;
  uint64_t index_len = node.has_index ? 256 : 0;
  return data[node.pack_pos - index_len - 1 - i];
}

}  // namespace vantrel::fst_detail
