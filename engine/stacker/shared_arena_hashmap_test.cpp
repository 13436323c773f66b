/*
 * Checks the arena hash map against fixed hash values, its growth schedule, the byte layout of its
 * entries and the 65,535-byte key cut. It also compares the map with a std::map over many random
 * keys, looks up a missing key in a full one-slot table, and records into a block list in a second
 * arena from inside the update function. Most tests pass count_up as the update, so the value an
 * upsert returns is the number of times that key has been upserted.
 */
#include "engine/stacker/shared_arena_hashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/common/vint.h"
#include "engine/stacker/arena_block_list.h"

namespace vantrel {
namespace {

// Returns 1 for a new key, otherwise the previous count plus one.
uint32_t count_up(std::optional<uint32_t> v) { return v ? *v + 1 : 1; }

// Pins the hash output, so a change to the constants, the seed or the byte order fails here.
TEST(ArenaHashMap, GoldenHashes) {
  EXPECT_EQ(murmurhash2(arena_key_bytes("abc")), 0x7B292B52u);
  EXPECT_EQ(murmurhash2(arena_key_bytes("")), 0xD883A4E0u);
}

TEST(ArenaHashMap, GrowsBeforeTheInsertThatWouldPassHalfFull) {
  ArenaHashMap map = new_arena_hash_map();
  EXPECT_EQ(map.num_slots(), 4u);
  EXPECT_EQ(map.mem_usage(), 4 * 8 + kArenaPageSize);
  const char* keys[] = {"a", "b", "c", "d", "e"};
  // Growth is checked before each insert: c sees 2 * 2 >= 4 and doubles the table to 8, and e sees
  // 2 * 4 >= 8 and doubles it to 16.
  const size_t slots_after[] = {4, 4, 8, 8, 16};
  for (size_t i = 0; i < 5; ++i) {
    map.arena_hash_upsert<uint32_t>(keys[i], count_up);
    EXPECT_EQ(map.num_slots(), slots_after[i]) << keys[i];
  }
  EXPECT_EQ(map.len(), 5u);
  // Updating an existing key never grows the table.
  map.arena_hash_upsert<uint32_t>("a", count_up);
  EXPECT_EQ(map.num_slots(), 16u);
  EXPECT_EQ(map.get<uint32_t>("a"), 2u);
  EXPECT_EQ(map.get<uint32_t>("e"), 1u);
  EXPECT_EQ(map.get<uint32_t>("zz"), std::nullopt);
}

TEST(ArenaHashMap, EntryLayoutAndEmptyKey) {
  ArenaHashMap map;
  map.arena_hash_upsert<uint32_t>("", [](std::optional<uint32_t> v) {
    EXPECT_FALSE(v.has_value());
    return 0xA1B2C3D4u;
  });
  // [u16 length 0][value]: the first entry sits at address 0.
  EXPECT_EQ(map.arena().read<uint16_t>(0), 0);
  EXPECT_EQ(map.arena().read<uint32_t>(2), 0xA1B2C3D4u);
  EXPECT_EQ(map.value_addr({}), 2u);
  map.arena_hash_upsert<uint32_t>("abc", count_up);
  // The empty-key entry takes 6 bytes (2 of length, 4 of value), so the "abc" entry starts at 6.
  EXPECT_EQ(map.arena().read<uint16_t>(6), 3);
  EXPECT_EQ(map.value_addr(arena_key_bytes("abc")), 6u + 2 + 3);
}

TEST(ArenaHashMap, LongKeysAreCutTo65535Bytes) {
  ArenaHashMap map;
  std::string key(70000, 'k');
  key[1000] = 'x';
  map.arena_hash_upsert<uint32_t>(key, count_up);
  std::string other = key;
  other[66000] = 'y';  // differs only beyond the cut
  EXPECT_EQ(map.arena_hash_upsert<uint32_t>(other, count_up), 2u);
  EXPECT_EQ(map.len(), 1u);
  // Lookups cut the key too, so the 65,535-byte prefix finds the entry while a 65,534-byte one
  // differs in length.
  EXPECT_EQ(map.get<uint32_t>(key.substr(0, 65535)), 2u);
  EXPECT_EQ(map.get<uint32_t>(key.substr(0, 65534)), std::nullopt);
  size_t seen = 0;
  map.for_each([&](std::span<const uint8_t> k, uint32_t) {
    EXPECT_EQ(k.size(), 65535u);
    ++seen;
  });
  EXPECT_EQ(seen, 1u);
}

TEST(ArenaHashMap, ManyKeysAgreeWithAModel) {
  // Starting from one slot, the table grows many times; keys are numbers below 20,000 with 0 to 4
  // 'z' characters appended.
  ArenaHashMap map(1);
  std::map<std::string, uint32_t> model;
  uint32_t x = 7;
  for (int i = 0; i < 50000; ++i) {
    x = x * 1664525 + 1013904223;
    const std::string key = std::to_string(x % 20000) + std::string(x % 5, 'z');
    const uint32_t v = map.arena_hash_upsert<uint32_t>(key, count_up);
    EXPECT_EQ(v, ++model[key]);
  }
  EXPECT_EQ(map.len(), model.size());
  EXPECT_LE(2 * map.len(), map.num_slots());
  std::map<std::string, uint32_t> seen;
  map.for_each([&](std::span<const uint8_t> key, uint32_t addr) {
    seen[std::string(key.begin(), key.end())] = map.arena().read<uint32_t>(addr);
  });
  EXPECT_EQ(seen, model);
}

TEST(ArenaHashMap, LookupInAFullOneSlotTableStops) {
  SharedArenaHashMap map(1);
  MemoryArena arena;
  map.arena_hash_upsert<uint32_t>("a", arena, count_up);
  // The first insert does not grow the table (2 * 0 >= 1 is false), so the single slot is taken
  // and the lookup of b depends on the probe's bound to stop.
  EXPECT_EQ(map.num_slots(), 1u);
  EXPECT_EQ(map.get<uint32_t>("b", arena), std::nullopt);
  EXPECT_EQ(map.get<uint32_t>("a", arena), 1u);
}

// A postings-recorder-shaped value: a block list in another arena, filled by the update
// function before the entry is allocated.
struct Recorder {
  ArenaBlockList list;
  uint32_t count;
};

TEST(SharedArenaHashMap, UpdateFunctionMayAllocateInAnotherArena) {
  SharedArenaHashMap map;
  MemoryArena entries;
  MemoryArena postings;
  for (uint32_t doc = 0; doc < 100; ++doc) {
    for (const char* term : {"alpha", "beta"}) {
      if (doc % 2 == 1 && term[0] == 'b') continue;
      map.arena_hash_upsert<Recorder>(term, entries, [&](std::optional<Recorder> r) {
        // A new term starts with an empty list and a count of 0.
        Recorder rec = r.value_or(Recorder{ArenaBlockList{}, 0});
        rec.list.block_list_write_vint(postings, doc);
        ++rec.count;
        return rec;
      });
    }
  }
  auto alpha = map.get<Recorder>("alpha", entries);
  auto beta = map.get<Recorder>("beta", entries);
  ASSERT_TRUE(alpha && beta);
  EXPECT_EQ(alpha->count, 100u);
  EXPECT_EQ(beta->count, 50u);
  std::vector<uint8_t> bytes;
  // The list's bytes live in postings, not in the entries arena that holds the Recorder.
  beta->list.read_block_list(postings, bytes);
  std::vector<uint8_t> expected;
  for (uint32_t doc = 0; doc < 100; doc += 2) append_vint(doc, expected);
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace vantrel
