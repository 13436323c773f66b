// Hashing, probing and growth of the arena hash map.
#include "engine/stacker/shared_arena_hashmap.h"

#include <algorithm>
#include <cstring>

#include "engine/common/endian.h"
#include "engine/common/panic.h"

namespace vantrel {
namespace {

// The hash's multiplier and seed; changing either changes every hash, including the golden values
// the tests check.
constexpr uint32_t kMurmurM = 0x5BD1E995;
constexpr uint32_t kMurmurSeed = 0xC13F64AF;

}  // namespace

uint32_t murmurhash2(std::span<const uint8_t> key) {
  // Cut here as well, so a long key hashes the same as the 65,535-byte key the map stores; the
  // seed is mixed with the cut length.
  const size_t len = std::min(key.size(), kMaxArenaKeyLen);
  uint32_t h = kMurmurSeed ^ static_cast<uint32_t>(len);
  const uint8_t* p = key.data();
  size_t left = len;
  while (left >= 4) {
    uint32_t k = read_le<uint32_t>(p);
    k *= kMurmurM;
    k ^= k >> 24;
    k *= kMurmurM;
    h *= kMurmurM;
    h ^= k;
    p += 4;
    left -= 4;
  }
  // The 1 to 3 leftover bytes are assembled little-endian and mixed in once before the final
  // shifts and multiply.
  if (left > 0) {
    uint32_t t = p[0];
    if (left > 1) t |= uint32_t{p[1]} << 8;
    if (left > 2) t |= uint32_t{p[2]} << 16;
    h ^= t;
    h *= kMurmurM;
  }
  h ^= h >> 13;
  h *= kMurmurM;
  h ^= h >> 15;
  return h;
}

SharedArenaHashMap::SharedArenaHashMap(size_t num_slots) : table_(num_slots), mask_(num_slots - 1) {
  VANTREL_ASSERT(num_slots > 0 && (num_slots & (num_slots - 1)) == 0,
                 "assertion failed: table_size.is_power_of_two()");
}

// Linear probing from hash + 1. The stored hash is compared before the entry in the arena is read,
// and an empty key matches on its length alone.
size_t SharedArenaHashMap::probe(std::span<const uint8_t> key, uint32_t hash,
                                 const MemoryArena& arena) const {
  // Bounded by the table length: a table made with one slot is full after one insertion, and a
  // lookup there must still stop.
  size_t at = (static_cast<size_t>(hash) + 1) & mask_;
  for (size_t step = 0; step < table_.size(); ++step) {
    const Slot& slot = table_[at];
    if (slot.addr == kNullAddr) return at;
    if (slot.hash == hash) {
      const uint16_t len = arena.read<uint16_t>(slot.addr);
      if (len == key.size() &&
          (len == 0 || std::memcmp(arena.slice(slot.addr + 2, len).data(), key.data(), len) == 0)) {
        return at;
      }
    }
    at = (at + 1) & mask_;
  }
  return kNoSlot;
}

std::optional<uint32_t> SharedArenaHashMap::value_addr(std::span<const uint8_t> key,
                                                       const MemoryArena& arena) const {
  if (key.size() > kMaxArenaKeyLen) key = key.first(kMaxArenaKeyLen);
  const size_t at = probe(key, murmurhash2(key), arena);
  if (at == kNoSlot || table_[at].addr == kNullAddr) return std::nullopt;
  // The value follows the u16 length and the key: an entry at 6 with key "abc" has its value at
  // 11.
  return table_[at].addr + 2 + static_cast<uint32_t>(key.size());
}

void SharedArenaHashMap::grow_arena_hash_table() {
  // At least 8 slots, so a one-slot table goes straight to 8.
  const size_t new_len = std::max<size_t>(2 * table_.size(), 8);
  // Built at the new length and swapped in, so table_ becomes the empty new table while old holds
  // the slots to reinsert.
  std::vector<Slot> old(new_len);
  old.swap(table_);
  mask_ = new_len - 1;
  for (const Slot& slot : old) {
    if (slot.addr == kNullAddr) continue;
    // Reinsertion uses the stored hash and needs no key comparison, since no two slots hold the
    // same key; the entries in the arena do not move.
    size_t at = (static_cast<size_t>(slot.hash) + 1) & mask_;
    while (table_[at].addr != kNullAddr) at = (at + 1) & mask_;
    table_[at] = slot;
  }
}

uint32_t SharedArenaHashMap::store_entry(std::span<const uint8_t> key,
                                         std::span<const uint8_t> value, MemoryArena& arena) {
  // One allocation holds the length, the key and the value; the key was already cut, so its length
  // fits the u16.
  const uint32_t entry = arena.arena_allocate(2 + key.size() + value.size());
  arena.write<uint16_t>(entry, static_cast<uint16_t>(key.size()));
  arena.write_bytes(entry + 2, key);
  arena.write_bytes(entry + 2 + static_cast<uint32_t>(key.size()), value);
  return entry;
}

}  // namespace vantrel
