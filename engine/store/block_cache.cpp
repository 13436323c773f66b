/*
 * A least-recently-used map: entries_ holds key and block pairs most recent first, and by_key_
 * points each key at its list node, so get and put find, promote and evict under mutex_ without a
 * scan.
 */
#include "engine/store/block_cache.h"

namespace vantrel {

std::optional<SharedBytes> BlockCache::get(uint64_t key) {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  // splice relinks the node to the front, and the iterator held in by_key_ stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

void BlockCache::put(uint64_t key, SharedBytes block) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    it->second->second = std::move(block);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The map entry is erased first, while back() still names the evicted key.
    by_key_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(key, std::move(block));
  by_key_.emplace(key, entries_.begin());
}

CacheStats BlockCache::stats() const {
  CacheStats s;
  {
    std::lock_guard lock(mutex_);
    s.num_entries = entries_.size();
  }
  s.cache_hits = hits_.load(std::memory_order_relaxed);
  s.cache_misses = misses_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace vantrel
