// The arena hash map: an open-addressing table from byte keys to fixed-size values, the term
// table of a segment writer and the column maps of the column writers.
//
// Slots (address, hash) live in an ordinary vector whose length is a power of two; entries live
// in a `MemoryArena` as [u16 LE key length][key][value]. `SharedArenaHashMap` stores its entries
// in an arena the caller owns (several maps may share one); `ArenaHashMap` owns its arena.
// Keys longer than 65,535 bytes are cut to their first 65,535 bytes before anything else.
// Entries are never removed; after an insertion the table is at most half full.
//
// A value type is any trivially copyable type; a key must always be used with the same type.
// The update function of `arena_hash_upsert` receives std::optional<V> (nothing for a new key)
// and returns the value to store; it may allocate in other arenas, and for a new key it runs
// before the entry is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/stacker/memory_arena.h"

namespace vantrel {

constexpr size_t kMaxArenaKeyLen = 65535;

// The table's 32-bit key hash (MurmurHash2, seed 0xC13F64AF XOR the key length). The key is cut
// to 65,535 bytes first.
uint32_t murmurhash2(std::span<const uint8_t> key);

inline std::span<const uint8_t> arena_key_bytes(std::string_view key) {
  return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
}

class SharedArenaHashMap {
 public:
  // `num_slots` must be a power of two (at least 1).
  explicit SharedArenaHashMap(size_t num_slots = 4);

  // Inserts or updates `key`; returns the stored value.
  template <class V, class F>
  V arena_hash_upsert(std::span<const uint8_t> key, MemoryArena& arena, F&& update);
  template <class V, class F>
  V arena_hash_upsert(std::string_view key, MemoryArena& arena, F&& update) {
    return arena_hash_upsert<V>(arena_key_bytes(key), arena, std::forward<F>(update));
  }

  // `arena_hash_upsert` with the key's `murmurhash2` computed by the caller.
  template <class V, class F>
  V arena_hash_upsert_hashed(std::span<const uint8_t> key, uint32_t hash, MemoryArena& arena,
                             F&& update);
  // Asks the cache for the slot where a key of this hash starts probing. An insertion that grows
  // the table in between only makes the hint useless.
  void prefetch_slot(uint32_t hash) const {
    __builtin_prefetch(table_.data() + ((static_cast<size_t>(hash) + 1) & mask_));
  }

  // The arena address of `key`'s value, if present.
  std::optional<uint32_t> value_addr(std::span<const uint8_t> key, const MemoryArena& arena) const;

  template <class V>
  std::optional<V> get(std::span<const uint8_t> key, const MemoryArena& arena) const {
    auto addr = value_addr(key, arena);
    if (!addr) return std::nullopt;
    return arena.read<V>(*addr);
  }
  template <class V>
  std::optional<V> get(std::string_view key, const MemoryArena& arena) const {
    return get<V>(arena_key_bytes(key), arena);
  }

  // Calls fn(key bytes, value address) for every entry, in slot order.
  template <class F>
  void for_each(const MemoryArena& arena, F&& fn) const {
    for (const Slot& slot : table_) {
      if (slot.addr == kNullAddr) continue;
      uint16_t len = arena.read<uint16_t>(slot.addr);
      fn(arena.slice(slot.addr + 2, len), static_cast<uint32_t>(slot.addr + 2 + len));
    }
  }

  size_t len() const { return static_cast<size_t>(num_entries_); }
  bool is_empty() const { return num_entries_ == 0; }
  size_t num_slots() const { return table_.size(); }
  // Eight bytes a slot.
  size_t mem_usage() const { return table_.size() * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t addr = kNullAddr;
    uint32_t hash = 0;
  };
  static_assert(sizeof(Slot) == 8);

  static constexpr size_t kNoSlot = SIZE_MAX;
  // The slot holding `key` or the empty slot where it belongs; kNoSlot when the table is full
  // and `key` is not in it (never after the growth step of an insertion).
  size_t probe(std::span<const uint8_t> key, uint32_t hash, const MemoryArena& arena) const;
  void grow_arena_hash_table();
  // Allocates and writes a new entry; returns its address.
  uint32_t store_entry(std::span<const uint8_t> key, std::span<const uint8_t> value,
                       MemoryArena& arena);

  std::vector<Slot> table_;
  size_t mask_;
  uint64_t num_entries_ = 0;
};

// A `SharedArenaHashMap` with the arena of its entries.
class ArenaHashMap {
 public:
  explicit ArenaHashMap(size_t num_slots = 4) : map_(num_slots) {}

  template <class V, class F>
  V arena_hash_upsert(std::span<const uint8_t> key, F&& update) {
    return map_.arena_hash_upsert<V>(key, arena_, std::forward<F>(update));
  }
  template <class V, class F>
  V arena_hash_upsert(std::string_view key, F&& update) {
    return map_.arena_hash_upsert<V>(arena_key_bytes(key), arena_, std::forward<F>(update));
  }
  template <class V, class F>
  V arena_hash_upsert_hashed(std::span<const uint8_t> key, uint32_t hash, F&& update) {
    return map_.arena_hash_upsert_hashed<V>(key, hash, arena_, std::forward<F>(update));
  }
  void prefetch_slot(uint32_t hash) const { map_.prefetch_slot(hash); }
  template <class V>
  std::optional<V> get(std::span<const uint8_t> key) const {
    return map_.get<V>(key, arena_);
  }
  template <class V>
  std::optional<V> get(std::string_view key) const {
    return map_.get<V>(key, arena_);
  }
  std::optional<uint32_t> value_addr(std::span<const uint8_t> key) const {
    return map_.value_addr(key, arena_);
  }
  template <class F>
  void for_each(F&& fn) const {
    map_.for_each(arena_, std::forward<F>(fn));
  }

  // The arena of the entries, to read values by the addresses `for_each` gives.
  const MemoryArena& arena() const { return arena_; }
  const SharedArenaHashMap& map() const { return map_; }

  size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  size_t num_slots() const { return map_.num_slots(); }
  // Slots at eight bytes plus the arena's pages.
  size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }

 private:
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

// The 4-slot map with a one-page arena.
inline ArenaHashMap new_arena_hash_map() { return ArenaHashMap(4); }

template <class V, class F>
V SharedArenaHashMap::arena_hash_upsert(std::span<const uint8_t> key, MemoryArena& arena,
                                        F&& update) {
  return arena_hash_upsert_hashed<V>(key, murmurhash2(key), arena, std::forward<F>(update));
}

template <class V, class F>
V SharedArenaHashMap::arena_hash_upsert_hashed(std::span<const uint8_t> key, uint32_t hash,
                                               MemoryArena& arena, F&& update) {
  static_assert(std::is_trivially_copyable_v<V>);
  if (2 * num_entries_ >= table_.size()) grow_arena_hash_table();
  if (key.size() > kMaxArenaKeyLen) key = key.first(kMaxArenaKeyLen);
  const size_t at = probe(key, hash, arena);
  Slot& slot = table_[at];
  if (slot.addr == kNullAddr) {
    V value = update(std::optional<V>());
    const uint32_t entry =
        store_entry(key, {reinterpret_cast<const uint8_t*>(&value), sizeof(V)}, arena);
    table_[at] = Slot{entry, hash};
    ++num_entries_;
    return value;
  }
  const uint32_t value_at = slot.addr + 2 + static_cast<uint32_t>(key.size());
  V value = update(std::optional<V>(arena.read<V>(value_at)));
  arena.write<V>(value_at, value);
  return value;
}

}  // namespace vantrel
