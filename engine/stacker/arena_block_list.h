// `ArenaBlockList`: a growing byte list inside a `MemoryArena`, made of blocks of doubling size
// (8, 16, ... 16,384, then 32,768 bytes each) chained by 4-byte links. A postings recorder keeps
// one per term; the column writers keep one operation log per column.
//
// The list itself is a 12-byte trivially copyable record so that it can live inside a value of
// an arena hash map; every operation takes the arena the blocks are in. Block k of a list has
// block number k + 2; every block is followed by a u32 LE slot that receives the next block's
// address once that block exists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/stacker/memory_arena.h"

namespace vantrel {

struct ArenaBlockList {
  uint32_t head = kNullAddr;  // first block; null while the list is empty
  uint32_t tail = kNullAddr;  // next byte to write; the link slot once the block is full
  uint16_t remaining = 0;     // bytes still free in the current block
  uint16_t block_num = 2;     // incremented before each new block

  // Appends `bytes`, allocating blocks as needed. Inline for the common case of a few bytes that
  // fit the current block: recording calls this once per value.
  void block_list_append(MemoryArena& arena, std::span<const uint8_t> bytes) {
    if (bytes.size() <= remaining && !bytes.empty()) {
      arena.write_bytes(tail, bytes);
      tail += static_cast<uint32_t>(bytes.size());
      remaining = static_cast<uint16_t>(remaining - bytes.size());
      return;
    }
    append_across_blocks(arena, bytes);
  }
  // Appends `value` as a VInt (1 to 5 bytes). Recorders call this once or more per token, so a
  // value that fits the current block is encoded in place.
  void block_list_write_vint(MemoryArena& arena, uint32_t value) {
    const uint32_t len = value < (1u << 7)    ? 1
                         : value < (1u << 14) ? 2
                         : value < (1u << 21) ? 3
                         : value < (1u << 28) ? 4
                                              : 5;
    if (len <= remaining) {
      uint8_t* out = arena.slice_mut(tail, len).data();
      for (uint32_t i = 0; i + 1 < len; ++i) {
        out[i] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
      }
      out[len - 1] = static_cast<uint8_t>(value | 0x80);
      tail += len;
      remaining = static_cast<uint16_t>(remaining - len);
      return;
    }
    write_vint_across_blocks(arena, value);
  }
  // Appends every byte of the list, in order, to `out`.
  void read_block_list(const MemoryArena& arena, std::vector<uint8_t>& out) const;

  bool is_empty() const { return head == kNullAddr; }

 private:
  void append_across_blocks(MemoryArena& arena, std::span<const uint8_t> bytes);
  void write_vint_across_blocks(MemoryArena& arena, uint32_t value);
};

static_assert(sizeof(ArenaBlockList) == 12);

}  // namespace vantrel
