// The application state of a benchmark's child process: one registered folder and an index of
// its own, as the indexing benchmarks run the real indexing run over it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "src/app_state.h"
#include "src/search/engine/index_documents.h"
#include "src/setup.h"
#include "src/shell/app_handle.h"

namespace folioscan::bench {

// An application state with `docs` as the one registered folder and a new index in `data`, or
// the one an earlier run left there when `reopen`; managed by `app`. Exits the program when the
// index cannot be made.
inline std::shared_ptr<AppState> make_bench_state(const shell::AppHandle& app,
                                                  const std::filesystem::path& data,
                                                  const std::filesystem::path& docs,
                                                  bool reopen = false) {
  IndexSchema schema = build_index_schema();
  const std::filesystem::path folder = data / kIndexFolderName;
  std::filesystem::create_directories(folder);
  auto created = reopen ? vantrel::open_index_in_dir(folder)
                        : vantrel::create_index_in_dir(folder, schema.schema);
  if (!created) {
    std::fprintf(stderr, "bench: create index: %s\n", created.error().display().c_str());
    std::exit(1);
  }
  SearchEngine engine;
  engine.fields = schema.fields;
  **engine.index->lock() = std::make_shared<vantrel::Index>(std::move(*created));
  auto state = std::make_shared<AppState>(data / "indexed-folders.json", std::move(engine),
                                          std::vector<std::string>{docs.string()}, false);
  app.manage(state);
  return state;
}

}  // namespace folioscan::bench
