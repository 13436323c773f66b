// The indexing launcher: the blocking job that add_folder, remove_folder and reindex_folders each
// run. It starts the worker thread "folioscan-index" with a large stack for one indexing run,
// joins it and turns its outcome into the command's answer. A run that threw (a broken
// invariant anywhere outside the guards around extraction and the adding of pieces) is answered
// with one fixed text, so the command always answers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "src/index_progress.h"
#include "src/shell/app_handle.h"

namespace folioscan {

inline constexpr const char* kIndexingThreadName = "folioscan-index";
inline constexpr size_t kIndexingThreadStackSize = 16'777'216;
inline constexpr const char* kIndexingPanicText =
    "Indexing stopped because a document could not be read. Re-index to continue.";

using IndexingOutcome = tl::expected<IndexSummary, std::string>;
using IndexingBody = std::function<IndexingOutcome(const shell::AppHandle&)>;

// Runs `run_indexing` on a fresh "folioscan-index" thread and waits for it: the run's result, the
// system's text when the thread cannot start, or the fixed text when the run threw.
IndexingOutcome launch_indexing_worker(shell::AppHandle app);

// The same with another body in place of the run (tests give one that throws).
IndexingOutcome launch_indexing_worker(shell::AppHandle app, IndexingBody body);

}  // namespace folioscan
