// `SegmentMeta`: the shared record of one segment (id, document count, delete state) and the
// `SegmentInventory` in which every live record of an index is registered. Garbage collection
// lists the inventory to learn which segment files are still in use, including segments that no
// commit lists (being written or merged, or held by a searcher).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/index/segment_component.h"
#include "engine/index/segment_id.h"

namespace vantrel {

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;  // deletes applied up to this opstamp; part of the deletes file name
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

// One segment as recorded.
struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;  // documents in the segment, deleted ones included
  std::optional<DeleteMeta> deletes;
  // While set, the segment's ".store.temp" file counts among its files. Never stored in the file.
  std::shared_ptr<std::atomic<bool>> temp_store_in_use = std::make_shared<std::atomic<bool>>(false);
};

class SegmentInventory;

// A shared reference to a tracked `InnerSegmentMeta`. Copies share one record; everything but the
// temporary-store flag is immutable. The record stays registered in its inventory until the last
// copy goes.
class SegmentMeta {
 public:
  const SegmentId& id() const { return tracked_->inner.segment_id; }
  uint32_t max_doc() const { return tracked_->inner.max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return tracked_->inner.deletes; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  uint32_t num_deleted_docs() const { return deletes() ? deletes()->num_deleted_docs : 0; }
  // "meta.json" is not checked for more deletes than documents; such a record counts no
  // document rather than wrapping around to four billion.
  uint32_t num_docs() const {
    return num_deleted_docs() < max_doc() ? max_doc() - num_deleted_docs() : 0;
  }
  // The opstamp of the deletes, 0 without deletes (it names the deletes file).
  uint64_t delete_opstamp() const { return deletes() ? deletes()->opstamp : 0; }

  bool temp_store_in_use() const { return tracked_->inner.temp_store_in_use->load(); }
  void set_temp_store_in_use(bool in_use) const {
    tracked_->inner.temp_store_in_use->store(in_use);
  }

  // The relative file name of one component of this segment.
  std::string relative_path(SegmentComponent component) const;
  // The names of every file this segment needs: the six main components, its deletes file and,
  // while the flag is set, ".store.temp".
  std::vector<std::string> list_files() const;

  // A new record for the same segment with another document count, tracked in the same
  // inventory, temporary store flag set.
  SegmentMeta with_max_doc(uint32_t max_doc) const;
  // A new record with new deletes, tracked in the same inventory, temporary store flag set.
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const;

  const InnerSegmentMeta& inner() const { return tracked_->inner; }
  // Same tracked record.
  bool same_record(const SegmentMeta& other) const { return tracked_ == other.tracked_; }

 private:
  friend class SegmentInventory;
  struct Tracked {
    Tracked(InnerSegmentMeta meta, std::shared_ptr<SegmentInventory> inv)
        : inner(std::move(meta)), inventory(std::move(inv)) {}
    ~Tracked();
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    InnerSegmentMeta inner;
    std::shared_ptr<SegmentInventory> inventory;
  };
  explicit SegmentMeta(std::shared_ptr<const Tracked> tracked) : tracked_(std::move(tracked)) {}
  std::shared_ptr<const Tracked> tracked_;
};

class SegmentInventory : public std::enable_shared_from_this<SegmentInventory> {
 public:
  static std::shared_ptr<SegmentInventory> create() {
    return std::shared_ptr<SegmentInventory>(new SegmentInventory());
  }

  // Registers the record (`track_segment_meta`).
  SegmentMeta track(InnerSegmentMeta meta);
  // The records still alive, in registration order.
  std::vector<SegmentMeta> list() const;
  size_t live_count() const;
  // Blocks until `pred(live_count)` holds; re-checked whenever a record is registered or released.
  void wait_until(const std::function<bool(size_t)>& pred) const;

 private:
  friend struct SegmentMeta::Tracked;
  SegmentInventory() = default;
  void released();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::weak_ptr<const SegmentMeta::Tracked>> records_;
  size_t live_ = 0;
};

SegmentMeta track_segment_meta(const std::shared_ptr<SegmentInventory>& inventory,
                               InnerSegmentMeta meta);
SegmentMeta track_segment_meta(const std::shared_ptr<SegmentInventory>& inventory,
                               SegmentId segment_id, uint32_t max_doc,
                               std::optional<DeleteMeta> deletes, bool temp_store_in_use);

}  // namespace vantrel
