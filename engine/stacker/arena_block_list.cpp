// Appending to and reading an arena block list.
#include "engine/stacker/arena_block_list.h"

#include <algorithm>
#include <cstring>

#include "engine/common/vint.h"

namespace vantrel {
namespace {

// Bytes after each block's data that hold the u32 address of the next block.
constexpr uint32_t kLinkLen = 4;

// A list's first block has number 3, so sizes run 8, 16, ... and stay at 32,768 from number 15 on.
inline uint32_t block_len(uint32_t block_num) {
  return uint32_t{1} << std::min<uint32_t>(block_num, 15);
}

}  // namespace

// A full block leaves tail on its link slot, which is where the next block's address is written.
// Example: 9 bytes into a fresh list fill the 8-byte block at 0, write 12 at address 8, then put 1
// byte at 12, leaving remaining at 15.
void ArenaBlockList::append_across_blocks(MemoryArena& arena, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining == 0) {
      ++block_num;
      const uint32_t size = block_len(block_num);
      const uint32_t block = arena.arena_allocate(size + kLinkLen);
      if (head == kNullAddr) {
        head = block;
      } else {
        arena.write<uint32_t>(tail, block);
      }
      tail = block;
      remaining = static_cast<uint16_t>(size);  // at most 32,768
    }
    const size_t n = std::min<size_t>(remaining, bytes.size());
    arena.write_bytes(tail, bytes.first(n));
    tail += static_cast<uint32_t>(n);
    remaining = static_cast<uint16_t>(remaining - n);
    bytes = bytes.subspan(n);
  }
}

void ArenaBlockList::write_vint_across_blocks(MemoryArena& arena, uint32_t value) {
  uint8_t buffer[kMaxVIntLen];
  const size_t n = write_vint(value, buffer);
  // An out-of-line copy: the inline short-copy path cannot see that n stays within the buffer.
  append_across_blocks(arena, {buffer, n});
}

void ArenaBlockList::read_block_list(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head == kNullAddr) return;
  uint32_t addr = head;
  // Only the last block can be partly filled. Each earlier block is copied whole and left through
  // its link; the last one gives block_len(block_num) - remaining bytes.
  for (uint32_t b = 3; b < block_num; ++b) {
    const uint32_t size = block_len(b);
    auto bytes = arena.slice(addr, size);
    out.insert(out.end(), bytes.begin(), bytes.end());
    addr = arena.read<uint32_t>(addr + size);
  }
  auto last = arena.slice(addr, block_len(block_num) - remaining);
  out.insert(out.end(), last.begin(), last.end());
}

}  // namespace vantrel
