#include "engine/stacker/memory_arena.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "engine/common/panic.h"
#include "engine/common/vint.h"
#include "engine/stacker/arena_block_list.h"

namespace vantrel {
namespace {

TEST(MemoryArena, FreshArenaHasOnePageAndStartsAtZero) {
  MemoryArena arena;
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.mem_usage(), kArenaPageSize);
  EXPECT_EQ(arena.arena_allocate(10), 0u);
  EXPECT_EQ(arena.arena_allocate(6), 10u);
}

TEST(MemoryArena, AllocationThatDoesNotFitStartsNextPageAndSkipsTheTail) {
  MemoryArena arena;
  EXPECT_EQ(arena.arena_allocate(kArenaPageSize - 100), 0u);
  const uint32_t second = arena.arena_allocate(101);
  EXPECT_EQ(second, 1u << 20);
  EXPECT_EQ(arena.num_pages(), 2u);
  // The 100 free bytes of page 0 stay unused: the next small allocation follows on page 1.
  EXPECT_EQ(arena.arena_allocate(50), (1u << 20) | 101u);
  // An exact fit stays on the page.
  EXPECT_EQ(arena.arena_allocate(kArenaPageSize - 151), (1u << 20) | 151u);
  EXPECT_EQ(arena.arena_allocate(1), 2u << 20);
  EXPECT_EQ(arena.mem_usage(), 3 * kArenaPageSize);
}

TEST(MemoryArena, MemoryIsZeroedAndValuesRoundTripUnaligned) {
  MemoryArena arena;
  const uint32_t at = arena.arena_allocate(64);
  for (uint8_t b : arena.slice(at, 64)) ASSERT_EQ(b, 0);
  arena.write<uint64_t>(at + 3, 0x0123456789ABCDEFull);
  arena.write<uint16_t>(at + 13, 0xBEEF);
  EXPECT_EQ(arena.read<uint64_t>(at + 3), 0x0123456789ABCDEFull);
  EXPECT_EQ(arena.read<uint16_t>(at + 13), 0xBEEF);
  EXPECT_EQ(arena.slice(at + 3, 1)[0], 0xEF);  // little-endian
  const uint8_t bytes[] = {1, 2, 3};
  arena.write_bytes(at + 40, bytes);
  EXPECT_EQ(arena.slice(at + 40, 3)[2], 3);
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(MemoryArena, UntouchedPagesCostNoResidentMemory) {
  // Memory in use counts whole pages; only the bytes written may become resident.
  const size_t before = resident_bytes();
  MemoryArena arena;
  for (int i = 0; i < 256; ++i) arena.write<uint32_t>(arena.arena_allocate(kArenaPageSize), 1);
  EXPECT_EQ(arena.mem_usage(), 256 * kArenaPageSize);
  EXPECT_LT(resident_bytes(), before + 32 * kArenaPageSize);
}

TEST(MemoryArena, PageLimitIsAnAssertionNotAnOverrun) {
  MemoryArena arena;
  // Pages are lazily backed, so 4,096 of them cost address space only.
  for (size_t i = 1; i < kArenaMaxPages; ++i) arena.arena_add_page(kArenaPageSize);
  EXPECT_EQ(arena.num_pages(), kArenaMaxPages);
  const uint32_t last = arena.arena_allocate(0);
  EXPECT_EQ(last >> 20, 4095u);
  try {
    arena.arena_allocate(1);
    FAIL() << "no panic";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "assertion failed: page_id < 4096");
  }
  EXPECT_EQ(arena.num_pages(), kArenaMaxPages);
}

std::vector<uint8_t> read_all(const ArenaBlockList& list, const MemoryArena& arena) {
  std::vector<uint8_t> out;
  list.read_block_list(arena, out);
  return out;
}

TEST(ArenaBlockList, EmptyListReadsNothing) {
  MemoryArena arena;
  ArenaBlockList list;
  EXPECT_TRUE(list.is_empty());
  std::vector<uint8_t> out = {7};
  list.read_block_list(arena, out);
  EXPECT_EQ(out, std::vector<uint8_t>{7});
  list.block_list_append(arena, {});
  EXPECT_TRUE(list.is_empty());
}

TEST(ArenaBlockList, NineBytesUseAnEightAndASixteenByteBlock) {
  MemoryArena arena;
  ArenaBlockList list;
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  list.block_list_append(arena, bytes);
  EXPECT_EQ(list.head, 0u);
  EXPECT_EQ(list.block_num, 4);
  EXPECT_EQ(list.remaining, 15);
  // Block 1: 8 bytes and the link at 8; block 2 starts right after, at 12.
  EXPECT_EQ(arena.read<uint32_t>(8), 12u);
  EXPECT_EQ(list.tail, 13u);
  EXPECT_EQ(read_all(list, arena), bytes);
}

TEST(ArenaBlockList, ManyInterleavedListsRoundTrip) {
  // Lists growing side by side interleave their blocks, cross pages and reach the 32 KiB blocks.
  MemoryArena arena;
  std::vector<ArenaBlockList> lists(3);
  std::vector<std::vector<uint8_t>> expected(3);
  uint32_t x = 12345;
  for (int round = 0; round < 40000; ++round) {
    const size_t which = round % 3;
    x = x * 1103515245 + 12345;
    if (round % 7 == 0) {
      const uint32_t v = x >> (x % 32);
      lists[which].block_list_write_vint(arena, v);
      append_vint(v, expected[which]);
    } else {
      std::vector<uint8_t> run((x >> 16) % 80, static_cast<uint8_t>(x >> 8));
      lists[which].block_list_append(arena, run);
      expected[which].insert(expected[which].end(), run.begin(), run.end());
    }
  }
  EXPECT_GT(arena.num_pages(), 1u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GT(lists[i].block_num, 15);
    EXPECT_EQ(read_all(lists[i], arena), expected[i]) << i;
  }
}

TEST(ArenaBlockList, VIntsOfEveryLengthAtEveryBlockOffset) {
  // Values at each VInt length boundary, in a rotating order, so that every length meets every
  // amount of room left in a block: in place when it fits, split across blocks when not.
  const uint32_t values[] = {0,         127,       128,          16383,        16384,
                             2097151,   2097152,   268435455,    268435456,    UINT32_MAX};
  MemoryArena arena;
  ArenaBlockList list;
  std::vector<uint8_t> expected;
  for (int round = 0; round < 3000; ++round) {
    const uint32_t v = values[(round * 7 + round / 10) % 10];
    list.block_list_write_vint(arena, v);
    append_vint(v, expected);
  }
  EXPECT_EQ(read_all(list, arena), expected);
}

TEST(ArenaBlockList, ExactBlockFillLeavesTailOnTheLinkSlot) {
  MemoryArena arena;
  ArenaBlockList list;
  std::vector<uint8_t> bytes(8 + 16, 0xAB);
  list.block_list_append(arena, bytes);
  EXPECT_EQ(list.remaining, 0);
  EXPECT_EQ(read_all(list, arena), bytes);
  list.block_list_write_vint(arena, 300);
  bytes.push_back(0x2C);
  bytes.push_back(0x82);
  EXPECT_EQ(read_all(list, arena), bytes);
}

}  // namespace
}  // namespace vantrel
