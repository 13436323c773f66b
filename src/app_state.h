// The one shared application state. Set-up builds it once and registers it with the shell;
// commands, the indexing run and the search reach it through the application handle. Members are
// guarded one by one so that quick commands never wait for a long indexing run or search.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/sync.h"
#include "src/shell/app_handle.h"

namespace vantrel {
class Index;
}

namespace folioscan {

// The six field handles (positions in the schema) of the index.
struct IndexFields {
  uint32_t file_name = 0;
  uint32_t file_path = 1;
  uint32_t body = 5;
  uint32_t root = 2;
  uint32_t has_quote = 3;
  uint32_t file_stamp = 4;
  friend bool operator==(const IndexFields&, const IndexFields&) = default;
};

// The engine record behind the engine lock: the handles and the open index behind the index lock.
// Lock order: engine, then index.
struct SearchEngine {
  IndexFields fields;
  std::unique_ptr<vantrel::PoisonableMutex<std::shared_ptr<vantrel::Index>>> index =
      std::make_unique<vantrel::PoisonableMutex<std::shared_ptr<vantrel::Index>>>();
};

using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;

struct AppState {
  AppState(std::filesystem::path registry, SearchEngine engine_record,
           std::vector<std::string> folder_list, bool reindex)
      : registry_path(std::move(registry)),
        engine(std::move(engine_record)),
        folders(std::move(folder_list)),
        needs_reindex(reindex) {}

  const std::filesystem::path registry_path;
  // Cancellation counters, shared with running work; they only grow.
  const SharedCounter index_generation = std::make_shared<std::atomic<uint64_t>>(0);
  const SharedCounter search_generation = std::make_shared<std::atomic<uint64_t>>(0);
  vantrel::PoisonableMutex<SearchEngine> engine;
  vantrel::PoisonableMutex<std::vector<std::string>> folders;
  vantrel::PoisonableMutex<bool> needs_reindex;
};

// The registered state; a lookup before set-up registered it is a broken invariant.
std::shared_ptr<AppState> lookup_app_state(const shell::AppHandle& app);

// A copy of the folder list, taken under its lock.
tl::expected<std::vector<std::string>, std::string> clone_registered_folders(AppState& state);

}  // namespace folioscan
