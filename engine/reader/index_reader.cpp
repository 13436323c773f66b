/*
 * Opens searchers and the reader that keeps one current. `create_searcher` reads the commit and
 * opens its segments under the meta lock, numbers and tracks the new generation, then opens one
 * store reader per segment and warms the result. `build_index_reader` installs a first searcher
 * before it subscribes to changes, and `reload_searcher` swaps in each later one.
 */
#include "engine/reader/index_reader.h"

#include <utility>
#include <vector>

#include "engine/directory/directory.h"
#include "engine/reader/segment_reader_cache.h"

namespace vantrel {

Result<std::shared_ptr<const Searcher>> create_searcher(
    const Index& index, size_t doc_store_cache_num_blocks,
    const std::shared_ptr<std::atomic<uint64_t>>& generation_counter, WarmerRegistry& warming,
    GenerationInventory inventory) {
  std::vector<std::shared_ptr<SegmentReader>> readers;
  {
    // Store readers and warming run after this block ends, so the lock is held only while the
    // segment set is read and opened.
    auto lock = index.directory().take_lock(meta_lock_descriptor());
    if (!lock) return Error(VantrelError::lock_failure(std::move(lock.error()), std::nullopt));
    auto metas = load_index_meta(index);
    if (!metas) return Error(std::move(metas.error()));
    auto segments = open_segments(index, *metas);
    if (!segments) return Error(std::move(segments.error()));
    readers = std::move(*segments);
  }  // the meta lock goes here

  // `fetch_add` returns the old value, so the first searcher of a state is generation 0 and each
  // later one is one higher. A build that fails after this point still uses up its number.
  const uint64_t generation_id = generation_counter->fetch_add(1);
  std::shared_ptr<const SearcherGeneration> generation =
      inventory.track(SearcherGeneration::from_segment_readers(readers, generation_id));
  // Stores are pushed in reader order, one per reader. The `Searcher` constructor panics if the
  // counts differ.
  std::vector<StoreReader> stores;
  stores.reserve(readers.size());
  for (const auto& reader : readers) {
    auto store = StoreReader::open(reader->store_file(), doc_store_cache_num_blocks);
    if (!store) return Error(VantrelError::io(std::move(store.error())));
    stores.push_back(std::move(*store));
  }
  auto searcher = std::make_shared<const Searcher>(clone_index_handle(index), std::move(readers),
                                                   std::move(stores), std::move(generation));
  auto warmed = warm_new_searcher_generation(warming, *searcher);
  if (!warmed) return Error(std::move(warmed.error()));
  return searcher;
}

void reload_searcher(ReaderState& state) {
  auto searcher = create_searcher(state.index, state.doc_store_cache_num_blocks,
                                  state.generation_counter, *state.warming, state.inventory);
  if (searcher) state.searcher.store(std::move(*searcher));
}

Result<IndexReader> build_index_reader(const Index& index) {
  auto state = std::make_shared<ReaderState>(clone_index_handle(index));
  state->warming =
      std::make_shared<WarmerRegistry>(1, std::vector<std::weak_ptr<Warmer>>{}, state->inventory);
  auto searcher = create_searcher(state->index, state->doc_store_cache_num_blocks,
                                  state->generation_counter, *state->warming, state->inventory);
  // The first searcher is stored before the watch is registered, so the callback never finds the
  // cell empty.
  if (!searcher) return Error(std::move(searcher.error()));
  state->searcher.store(std::move(*searcher));

  // A weak reference: the callback never keeps a dropped reader's state alive, and a reload
  // already under way when the reader goes finishes on its own strong reference.
  auto handle = state->index.directory().watch_changes([weak = std::weak_ptr<ReaderState>(state)] {
    if (auto held = weak.lock()) reload_searcher(*held);
  });
  // If the watch cannot be registered, the state and its searcher are dropped with the error.
  if (!handle) return Error(std::move(handle.error()));
  return IndexReader(std::move(state), std::move(*handle));
}

}  // namespace vantrel
