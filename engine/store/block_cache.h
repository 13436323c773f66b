// The store reader's cache of decompressed blocks: a fixed-capacity least-recently-used map from
// a block's byte offset to its bytes, behind one lock that is held only for a lookup or an
// insertion. Hits and misses are counted outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/common/owned_bytes.h"

namespace vantrel {

struct CacheStats {
  size_t num_entries = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
};

class BlockCache {
 public:
  // Capacity 0 keeps nothing.
  explicit BlockCache(size_t capacity) : capacity_(capacity) {}

  // A hit marks the entry most recently used.
  std::optional<SharedBytes> get(uint64_t key);
  // Inserts or replaces the entry as most recently used, evicting the least recently used one
  // when full.
  void put(uint64_t key, SharedBytes block);

  void count_hit() { hits_.fetch_add(1, std::memory_order_relaxed); }
  void count_miss() { misses_.fetch_add(1, std::memory_order_relaxed); }
  CacheStats stats() const;
  size_t capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<uint64_t, SharedBytes>>;  // most recent first

  const size_t capacity_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<uint64_t, Entries::iterator> by_key_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace vantrel
