/*
 * Looks up the registered application state, and copies the folder list under its lock, turning a
 * lock failure into the lock error's displayed text.
 */
#include "src/app_state.h"

namespace folioscan {

std::shared_ptr<AppState> lookup_app_state(const shell::AppHandle& app) {
  return app.state<AppState>();
}

tl::expected<std::vector<std::string>, std::string> clone_registered_folders(AppState& state) {
  auto guard = state.folders.lock();
  if (!guard) return tl::unexpected(guard.error().display());
  return **guard;
}

}  // namespace folioscan
