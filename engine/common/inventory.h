// An inventory of live objects: a shared list of weak references to every object tracked in it,
// which can be counted, listed and waited on until it is empty. An object leaves it when its last
// holder releases it; the live count then drops and every waiter wakes. Segment metas, merge
// operations and searcher generations are tracked this way.
//
//   Inventory<MergeOperation> merges;
//   std::shared_ptr<MergeOperation> op = merges.track(MergeOperation{...});
//   merges.count();               // 1 while `op` (or a copy) lives
//   merges.wait_until_empty();    // returns once every holder has let go
//
// Copies of an `Inventory` share one list. A tracked object keeps its list alive, so it may
// outlive every `Inventory` handle.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantrel {

template <class T>
class Inventory {
 public:
  Inventory() : list_(std::make_shared<List>()) {}

  // A new shared object built from `args`, listed for as long as any holder keeps it.
  template <class... Args>
  std::shared_ptr<T> track(Args&&... args) {
    std::shared_ptr<T> object(new T(std::forward<Args>(args)...), Release{list_});
    std::lock_guard lock(list_->mutex);
    // Entries of released objects are purged lazily, whenever they outnumber the live ones.
    if (list_->entries.size() >= 2 * list_->live + 8) purge(*list_);
    list_->entries.push_back(object);
    ++list_->live;
    return object;
  }

  // Objects not yet released. An object whose release is under way may still be counted for a
  // moment after `list` has stopped returning it.
  size_t count() const {
    std::lock_guard lock(list_->mutex);
    return list_->live;
  }

  // A new reference to every live object, in the order they were tracked.
  std::vector<std::shared_ptr<T>> list() const {
    std::vector<std::shared_ptr<T>> objects;
    std::lock_guard lock(list_->mutex);
    purge(*list_);
    objects.reserve(list_->entries.size());
    for (const auto& entry : list_->entries) {
      if (auto object = entry.lock()) objects.push_back(std::move(object));
    }
    return objects;
  }

  // Blocks until every tracked object has been released (destroyed).
  void wait_until_empty() const {
    std::unique_lock lock(list_->mutex);
    list_->emptied.wait(lock, [&] { return list_->live == 0; });
  }

 private:
  struct List {
    std::mutex mutex;
    std::condition_variable emptied;
    std::vector<std::weak_ptr<T>> entries;
    size_t live = 0;
  };

  // Destroys the object first, outside the lock (its destructor may track or list), then counts
  // it out. It lets go of the list at once: the deleter lives on in the object's control block,
  // which the list's own weak entry keeps, and holding the list there would be a cycle.
  struct Release {
    std::shared_ptr<List> list;
    void operator()(T* object) {
      delete object;
      auto held = std::move(list);
      std::lock_guard lock(held->mutex);
      if (--held->live == 0) held->emptied.notify_all();
    }
  };

  static void purge(List& list) {
    std::erase_if(list.entries, [](const std::weak_ptr<T>& entry) { return entry.expired(); });
  }

  std::shared_ptr<List> list_;
};

}  // namespace vantrel
