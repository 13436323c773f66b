// `IndexReader`: the entry point for reading an index. It builds a `Searcher` over the segments
// of the latest commit and keeps it current: a callback registered with the directory's meta-file
// watcher builds a new searcher whenever "meta.json" changes and swaps it in atomically. Callers
// take the current searcher with `searcher()`; their reference keeps that searcher (and its
// mapped segment files) valid after a reload replaced it. Dropping the reader ends the reloads.
//
// `create_searcher` is the one operation that opens a consistent set of segments: it holds the
// meta lock while it reads the meta file and opens the segment readers, so garbage collection
// cannot delete files in between. Opening is cheap for segments some searcher of the same folder
// opened before (see segment_reader_cache.h).
//
// The reload callback runs on the watcher's callback thread and takes only the meta lock file,
// the warming registry's mutex and the generation inventory's lock, none of which an owner holds
// while it releases a reader or an index handle; it holds the reader state only weakly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/core/result.h"
#include "engine/directory/watch.h"
#include "engine/index/index.h"
#include "engine/reader/searcher.h"
#include "engine/reader/warming.h"

namespace vantrel {

inline constexpr size_t kDocStoreCacheNumBlocks = 100;

// The current-searcher cell. Loads and swaps copy one pointer under a mutex held for nothing
// else (a searcher is released after the swap, outside it), so `load` never waits on a reload.
class SearcherCell {
 public:
  std::shared_ptr<const Searcher> load() const {
    std::lock_guard lock(mutex_);
    return searcher_;
  }
  void store(std::shared_ptr<const Searcher> searcher) {
    {
      std::lock_guard lock(mutex_);
      searcher_.swap(searcher);
    }
    // `searcher` now holds the previous one, released here unless someone still holds it.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Searcher> searcher_;
};

// Shared by the `IndexReader` and its reload callback.
struct ReaderState {
  explicit ReaderState(Index index_handle) : index(std::move(index_handle)) {}

  size_t doc_store_cache_num_blocks = kDocStoreCacheNumBlocks;
  Index index;
  std::shared_ptr<WarmerRegistry> warming;
  // Never empty once the state is built.
  SearcherCell searcher;
  std::shared_ptr<std::atomic<uint64_t>> generation_counter =
      std::make_shared<std::atomic<uint64_t>>(0);
  GenerationInventory inventory;
};

class IndexReader {
 public:
  IndexReader(std::shared_ptr<ReaderState> state, WatchHandle watch_handle)
      : state_(std::move(state)), watch_handle_(std::move(watch_handle)) {}

  // `current_searcher`: never blocks, never sees a half-built searcher.
  std::shared_ptr<const Searcher> searcher() const { return state_->searcher.load(); }
  const ReaderState& state() const { return *state_; }

 private:
  std::shared_ptr<ReaderState> state_;
  // Declared last, so it goes first: no reload starts once the reader is being dropped.
  WatchHandle watch_handle_;
};

// Opens a searcher on the latest commit and subscribes to its changes.
Result<IndexReader> build_index_reader(const Index& index);

inline std::shared_ptr<const Searcher> current_searcher(const IndexReader& reader) {
  return reader.searcher();
}

// A new searcher over the segments of the latest commit, numbered by `generation_counter`,
// tracked in `inventory` (a copy sharing its list) and warmed by `warming`.
Result<std::shared_ptr<const Searcher>> create_searcher(
    const Index& index, size_t doc_store_cache_num_blocks,
    const std::shared_ptr<std::atomic<uint64_t>>& generation_counter, WarmerRegistry& warming,
    GenerationInventory inventory);

// The reload callback's body: a new searcher replaces the current one; on failure the current
// searcher stays and nothing is reported (the next change of the meta file tries again).
void reload_searcher(ReaderState& state);

}  // namespace vantrel
