// Unsigned LEB128, the integer code inside sorted-table blocks: 7 bits per byte, least
// significant group first, bit 7 set on every byte but the last. Not the engine's VInt, whose
// flag sits on the last byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel {

inline void append_leb128(uint64_t value, std::vector<uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Reads one number from the front of `bytes` at `pos`, advancing `pos`. A number that runs past
// the end or over 10 bytes is none.
inline std::optional<uint64_t> read_leb128(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (pos >= bytes.size()) return std::nullopt;
    const uint8_t b = bytes[pos++];
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace vantrel
