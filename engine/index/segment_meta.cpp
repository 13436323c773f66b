/*
 * Creates SegmentMeta records and registers them in a SegmentInventory. track wraps a record in a
 * shared Tracked holder, counts it as live and keeps only a weak pointer, so the inventory never
 * keeps a record alive. When the last copy goes, the Tracked destructor calls released to lower
 * the count. list returns the records still held somewhere, and wait_until blocks on the live
 * count, woken by every registration and release.
 */
#include "engine/index/segment_meta.h"

#include <algorithm>

namespace vantrel {

// Runs when the last SegmentMeta copy is dropped; the held inventory pointer keeps the inventory
// alive until this call.
SegmentMeta::Tracked::~Tracked() { inventory->released(); }

std::string SegmentMeta::relative_path(SegmentComponent component) const {
  return segment_component_path(*this, component);
}

std::vector<std::string> SegmentMeta::list_files() const {
  std::vector<std::string> files;
  for (SegmentComponent c : kAllSegmentComponents) {
    // Delete is always listed, even without deletes, as "<id>.0.del"; TempStore is listed only
    // while its flag is set.
    if (c == SegmentComponent::TempStore && !temp_store_in_use()) continue;
    files.push_back(relative_path(c));
  }
  return files;
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  // The new record gets its own flag, set to true, instead of sharing the old record's flag, so
  // toggling one record leaves the other unchanged.
  InnerSegmentMeta inner{id(), max_doc, deletes(), std::make_shared<std::atomic<bool>>(true)};
  return tracked_->inventory->track(std::move(inner));
}

SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const {
  InnerSegmentMeta inner{id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp},
                         std::make_shared<std::atomic<bool>>(true)};
  return tracked_->inventory->track(std::move(inner));
}

SegmentMeta SegmentInventory::track(InnerSegmentMeta meta) {
  auto tracked = std::make_shared<const SegmentMeta::Tracked>(std::move(meta), shared_from_this());
  {
    std::lock_guard lock(mutex_);
    // Drop entries of released records now and then, so the list does not grow without bound.
    if (records_.size() >= 2 * live_ + 16) {
      std::erase_if(records_, [](const auto& w) { return w.expired(); });
    }
    records_.push_back(tracked);
    ++live_;
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once.
  changed_.notify_all();
  return SegmentMeta(std::move(tracked));
}

void SegmentInventory::released() {
  {
    std::lock_guard lock(mutex_);
    // Only the count changes here; the expired weak pointer stays in records_ until the next prune
    // in track or list.
    --live_;
  }
  changed_.notify_all();
}

std::vector<SegmentMeta> SegmentInventory::list() const {
  std::vector<SegmentMeta> out;
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [](const auto& w) { return w.expired(); });
  for (const auto& w : records_) {
    // A record whose last copy goes between the prune and this lock is skipped.
    if (auto tracked = w.lock()) out.push_back(SegmentMeta(std::move(tracked)));
  }
  return out;
}

size_t SegmentInventory::live_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void SegmentInventory::wait_until(const std::function<bool(size_t)>& pred) const {
  std::unique_lock lock(mutex_);
  // The predicate sees live_ under the mutex, and the predicate form absorbs spurious wake-ups.
  changed_.wait(lock, [&] { return pred(live_); });
}

SegmentMeta track_segment_meta(const std::shared_ptr<SegmentInventory>& inventory,
                               InnerSegmentMeta meta) {
  return inventory->track(std::move(meta));
}

SegmentMeta track_segment_meta(const std::shared_ptr<SegmentInventory>& inventory,
                               SegmentId segment_id, uint32_t max_doc,
                               std::optional<DeleteMeta> deletes, bool temp_store_in_use) {
  return inventory->track(InnerSegmentMeta{segment_id, max_doc, deletes,
                                           std::make_shared<std::atomic<bool>>(temp_store_in_use)});
}

}  // namespace vantrel
