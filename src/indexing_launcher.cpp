#include "src/indexing_launcher.h"

#include <utility>

#include "engine/common/thread.h"
#include "src/indexing_run.h"

namespace folioscan {

IndexingOutcome launch_indexing_worker(shell::AppHandle app) {
  return launch_indexing_worker(std::move(app), &run_indexing);
}

IndexingOutcome launch_indexing_worker(shell::AppHandle app, IndexingBody body) {
  auto thread = vantrel::spawn_thread(
      kIndexingThreadName, kIndexingThreadStackSize,
      [app = std::move(app), body = std::move(body)]() mutable -> IndexingOutcome {
        // The handle goes with the run, not with the thread's closure: whatever the body holds
        // of it is released before the joiner learns the outcome.
        shell::AppHandle held = std::move(app);
        return body(held);
      });
  if (!thread) return tl::unexpected(thread.error().display());
  auto outcome = thread->join();
  // What the failure said is not shown: the page gets one text it can explain.
  if (!outcome) return tl::unexpected(std::string(kIndexingPanicText));
  return std::move(*outcome);
}

}  // namespace folioscan
