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

  // Appends `bytes`, allocating blocks as needed.
  void block_list_append(MemoryArena& arena, std::span<const uint8_t> bytes);
  // Appends `value` as a VInt (1 to 5 bytes).
  void block_list_write_vint(MemoryArena& arena, uint32_t value);
  // Appends every byte of the list, in order, to `out`.
  void read_block_list(const MemoryArena& arena, std::vector<uint8_t>& out) const;

  bool is_empty() const { return head == kNullAddr; }
};

static_assert(sizeof(ArenaBlockList) == 12);

}  // namespace vantrel
