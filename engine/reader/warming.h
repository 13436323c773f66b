// Searcher warming: objects registered with an index reader (`Warmer`s) prepare per-searcher
// state, such as caches, each time a new `Searcher` is built, and drop it once the searcher's
// generation is no longer alive. A `WarmerRegistry` holds weak references to its warmers, fixed
// when it is built; `create_searcher` calls `warm_new_searcher_generation` as its last step.
//
// With a warmer alive, the first warming starts the garbage-collection thread "vantrel-warm-gc",
// which once a second compares the warmed generation ids with the live generations of the
// inventory and, when one died, hands the live list to every warmer's `collect_garbage`. The
// thread holds only a weak reference to the registry's state; the registry wakes, stops and joins
// it when it goes. Without warmers (the application registers none) warming takes one lock and
// starts no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/common/thread_pool.h"
#include "engine/core/result.h"
#include "engine/reader/searcher.h"

namespace vantrel {

// Implemented outside the engine. `warm` may be called from pool threads, `collect_garbage` from
// the GC thread.
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual Result<void> warm(const Searcher& searcher) = 0;
  // `live` lists the generations still in use; state of any other generation may go.
  virtual void collect_garbage(const std::vector<std::shared_ptr<SearcherGeneration>>& live) = 0;
};

// Runs one task per item index, either in the calling thread in index order (stopping at the
// first error) or on a named pool, one task per item.
class WarmingExecutor {
 public:
  static WarmingExecutor single_thread() { return WarmingExecutor(nullptr); }

  // The first error by item index, if any. A pool task that dies without a result gives
  // InternalError "One of the mapped execution failed.".
  Result<void> map(size_t num_items, const std::function<Result<void>(size_t)>& task);

  bool is_single_thread() const { return pool_ == nullptr; }

 private:
  friend Result<WarmingExecutor> make_warming_pool(size_t num_threads);
  explicit WarmingExecutor(std::unique_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<ThreadPool> pool_;
};

// A pool of `num_threads` threads named "vantrel-warm-0", "vantrel-warm-1", ...; a pool that
// cannot be built is SystemError with the builder's message.
Result<WarmingExecutor> make_warming_pool(size_t num_threads);

// The registry's state shared with its GC thread (defined in warming.cpp).
struct WarmingState;

class WarmerRegistry {
 public:
  WarmerRegistry(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                 GenerationInventory inventory);
  // Wakes, stops and joins the GC thread, if one was started.
  ~WarmerRegistry();
  WarmerRegistry(const WarmerRegistry&) = delete;
  WarmerRegistry& operator=(const WarmerRegistry&) = delete;

  const GenerationInventory& inventory() const;
  // True once the GC thread was started (and until the registry goes).
  bool gc_thread_started() const;

 private:
  friend Result<void> warm_new_searcher_generation(WarmerRegistry& registry,
                                                   const Searcher& searcher);
  std::shared_ptr<WarmingState> state_;
};

// Warms `searcher` with every live warmer; warmings of one registry run one at a time.
Result<void> warm_new_searcher_generation(WarmerRegistry& registry, const Searcher& searcher);

// The body of the GC thread: a pass every second until the registry stops it or is gone.
void warming_gc_loop(const std::weak_ptr<WarmingState>& state);

}  // namespace vantrel
