/*
 * Runs registered warmers over each new searcher and collects their per-generation state once
 * generations die. `WarmingState`, shared by the registry and its GC thread, keeps the weak warmer
 * list, the GC thread handle and the warmed generation ids under one poisonable mutex, plus a stop
 * flag with its condition variable. `warm_new_searcher_generation` prunes dead warmers, starts the
 * GC thread on first use, records the generation id and maps `warm` over the live warmers. The GC
 * loop wakes each period and calls `collect_garbage` when a recorded id has left the inventory.
 * The registry's destructor sets the stop flag and joins the thread.
 */
#include "engine/reader/warming.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/common/panic.h"
#include "engine/common/sync.h"
#include "engine/common/thread.h"

namespace vantrel {

namespace {
constexpr auto kGcPeriod = std::chrono::seconds(1);
constexpr const char* kPoisonedRegistry = "Lock poisoned. This should never happen";
}  // namespace

struct WarmingState {
  struct Guarded {
    // Weak, so a warmer dropped by its owner stops being called at the next prune.
    std::vector<std::weak_ptr<Warmer>> warmers;
    std::optional<JoinHandle<void>> gc_thread;
    // Ids recorded by warmings; after a GC pass that found a dead one, replaced by the ids then
    // live.
    std::set<uint64_t> warmed_generation_ids;
  };

  WarmingState(size_t threads, std::vector<std::weak_ptr<Warmer>> warmers, GenerationInventory inv)
      : num_warming_threads(threads), inventory(std::move(inv)) {
    Guarded initial;
    initial.warmers = std::move(warmers);
    *guarded.lock_or_panic(kPoisonedRegistry) = std::move(initial);
  }

  // Strong references to the warmers still alive; the weak list keeps exactly those.
  static std::vector<std::shared_ptr<Warmer>> prune(Guarded& g) {
    // Example: three weak entries with one expired give two strong references, and the list
    // shrinks to those two.
    std::vector<std::shared_ptr<Warmer>> live;
    for (const auto& weak : g.warmers) {
      if (auto warmer = weak.lock()) live.push_back(std::move(warmer));
    }
    if (live.size() != g.warmers.size()) {
      g.warmers.assign(live.begin(), live.end());
    }
    return live;
  }

  const size_t num_warming_threads;
  const GenerationInventory inventory;
  PoisonableMutex<Guarded> guarded;

  // Wakes the GC thread early when the registry goes.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop = false;
};

Result<void> WarmingExecutor::map(size_t num_items,
                                  const std::function<Result<void>(size_t)>& task) {
  if (!pool_) {
    for (size_t i = 0; i < num_items; ++i) {
      auto r = task(i);
      if (!r) return r;
    }
    return {};
  }
  // Shared by the pool tasks; each stores its own result by item index.
  struct Results {
    std::mutex mutex;
    std::vector<std::optional<Result<void>>> slots;
    size_t received = 0;
  };
  auto results = std::make_shared<Results>();
  results->slots.resize(num_items);
  for (size_t i = 0; i < num_items; ++i) {
    // `task` is captured by reference, which holds because resetting the pool below runs and joins
    // every task before `map` returns.
    pool_->submit([results, i, &task] {
      auto r = task(i);
      std::lock_guard lock(results->mutex);
      results->slots[i] = std::move(r);
      ++results->received;
    });
  }
  // Destroying the pool runs every queued task and joins its threads.
  pool_.reset();
  std::lock_guard lock(results->mutex);
  // Scanning slots in index order returns the error of the lowest failing item, whatever order the
  // tasks finished in.
  for (auto& slot : results->slots) {
    if (slot && !*slot) return std::move(*slot);
  }
  // A task that ended without storing its result leaves `received` short.
  if (results->received < num_items) {
    return Error(VantrelError::internal_error("One of the mapped execution failed."));
  }
  return {};
}

Result<WarmingExecutor> make_warming_pool(size_t num_threads) {
  auto pool = ThreadPool::create("vantrel-warm-{}", num_threads);
  if (!pool) return Error(VantrelError::system_error(pool.error().display()));
  return WarmingExecutor(std::move(*pool));
}

WarmerRegistry::WarmerRegistry(size_t num_warming_threads,
                               std::vector<std::weak_ptr<Warmer>> warmers,
                               GenerationInventory inventory)
    : state_(std::make_shared<WarmingState>(num_warming_threads, std::move(warmers),
                                            std::move(inventory))) {}

WarmerRegistry::~WarmerRegistry() {
  std::optional<JoinHandle<void>> thread;
  {
    // A poisoned lock still yields its guard, so even a poisoned registry stops and joins its
    // thread.
    auto locked = state_->guarded.lock();
    auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_inner();
    thread = std::move(guard->gc_thread);
  }
  if (!thread) return;
  {
    // Setting the flag under `stop_mutex` keeps the loop from checking it and then waiting past
    // the notification.
    std::lock_guard lock(state_->stop_mutex);
    state_->stop = true;
  }
  state_->stop_cv.notify_all();
  (void)thread->join();
}

const GenerationInventory& WarmerRegistry::inventory() const { return state_->inventory; }

bool WarmerRegistry::gc_thread_started() const {
  auto guard = state_->guarded.lock_or_panic(kPoisonedRegistry);
  return guard->gc_thread.has_value();
}

Result<void> warm_new_searcher_generation(WarmerRegistry& registry, const Searcher& searcher) {
  WarmingState& state = *registry.state_;
  // The guard is held for the whole warming, so warmings of one registry never overlap each other
  // or a GC pass.
  auto guard = state.guarded.lock_or_panic(kPoisonedRegistry);
  std::vector<std::shared_ptr<Warmer>> warmers = WarmingState::prune(*guard);
  if (warmers.empty()) return {};
  if (!guard->gc_thread) {
    // The thread holds only a weak pointer, so it never keeps the state alive past the registry.
    auto thread = spawn_thread("vantrel-warm-gc", 0,
                               [weak = std::weak_ptr(registry.state_)] { warming_gc_loop(weak); });
    if (!thread) {
      return Error(VantrelError::system_error("Failed to spawn warmer GC thread"));
    }
    guard->gc_thread.emplace(std::move(*thread));
  }
  // Recorded before warming, so the id stays recorded even if a warmer then fails.
  guard->warmed_generation_ids.insert(searcher.generation().generation_id);

  // Example: 4 threads and 2 warmers give a pool of 2; one thread or one warmer runs inline.
  const size_t n = std::min(state.num_warming_threads, warmers.size());
  std::optional<WarmingExecutor> executor;
  if (n <= 1) {
    executor.emplace(WarmingExecutor::single_thread());
  } else {
    auto pool = make_warming_pool(n);
    if (!pool) return Error(std::move(pool.error()));
    executor.emplace(std::move(*pool));
  }
  return executor->map(warmers.size(), [&](size_t i) { return warmers[i]->warm(searcher); });
}

namespace {

// One GC pass over a live registry state.
void gc_pass(WarmingState& state) {
  auto guard = state.guarded.lock_or_panic(kPoisonedRegistry);
  std::vector<std::shared_ptr<SearcherGeneration>> live = state.inventory.list();
  std::set<uint64_t> live_ids;
  for (const auto& generation : live) live_ids.insert(generation->generation_id);
  // `std::includes` needs sorted ranges, which both sets give. Example: warmed {0, 1} against live
  // {1} fails, so warmers collect and the warmed set becomes {1}.
  const bool all_alive =
      std::includes(live_ids.begin(), live_ids.end(), guard->warmed_generation_ids.begin(),
                    guard->warmed_generation_ids.end());
  if (all_alive) return;
  for (const auto& warmer : WarmingState::prune(*guard)) warmer->collect_garbage(live);
  guard->warmed_generation_ids = std::move(live_ids);
}

}  // namespace

void warming_gc_loop(const std::weak_ptr<WarmingState>& weak) {
  using Clock = std::chrono::steady_clock;
  auto due = Clock::now() + kGcPeriod;
  for (;;) {
    {
      auto state = weak.lock();
      if (!state) return;  // nothing left to collect for, nobody to stop us
      std::unique_lock lock(state->stop_mutex);
      // Returns at the due time, or earlier once the registry sets `stop`.
      state->stop_cv.wait_until(lock, due, [&] { return state->stop; });
      if (state->stop) return;
    }
    // Ticks missed while a pass ran are not made up.
    due = std::max(due, Clock::now()) + kGcPeriod;
    // The state was let go during the wait block; the registry may have gone since.
    auto state = weak.lock();
    if (!state) return;
    try {
      gc_pass(*state);
    } catch (...) {
      // A poisoned registry or a failing warmer abandons this pass only.
    }
  }
}

}  // namespace vantrel
