#include "src/folder_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/app_state.h"
#include "src/command_args.h"
#include "src/commands.h"
#include "src/folder_registry.h"
#include "src/index_progress.h"
#include "src/indexing_launcher.h"

namespace folioscan {

namespace {

// Folder commands copy, change and save the list as one step: two commands at once would
// otherwise each save a list that lacks the other's change.
std::mutex& folder_change_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A path holding a NUL names no file: the system calls would see only the part before it.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool is_existing_folder(const std::string& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> canonical_text(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string text(resolved);
  std::free(resolved);
  return text;
}

tl::expected<void, std::string> add_to_folders(AppState& state, const std::string& path) {
  std::lock_guard lock(folder_change_mutex());
  auto folders = clone_registered_folders(state);
  if (!folders) return tl::unexpected(folders.error());
  folders->push_back(path);
  return set_folders(state, std::move(*folders));
}

tl::expected<void, std::string> remove_from_folders(AppState& state, const std::string& path) {
  std::lock_guard lock(folder_change_mutex());
  auto folders = clone_registered_folders(state);
  if (!folders) return tl::unexpected(folders.error());
  const std::optional<std::string> wanted = canonical_text(path);
  std::vector<std::string> kept;
  for (auto& entry : *folders) {
    bool matches = entry == path;
    if (!matches && wanted) matches = canonical_text(entry) == wanted;
    if (!matches) kept.push_back(std::move(entry));
  }
  return set_folders(state, std::move(kept));
}

// Starts one indexing run on the blocking pool; its summary or error text answers the call.
void index_and_answer(const shell::AppHandle& app, const shell::Resolver& resolver) {
  app.run_blocking_then<IndexingOutcome>(
      [app] { return launch_indexing_worker(app); },
      [resolver](tl::expected<IndexingOutcome, std::string> outcome) {
        if (!outcome) return resolver.reject(outcome.error());  // the job itself failed
        if (!*outcome) return resolver.reject(outcome->error());
        resolver.resolve_json(index_summary_json(**outcome));
      });
}

}  // namespace

bool dispatch_folder_command(shell::InvokeCall& call) {
  const std::string& name = call.command;
  if (name != "add_folder" && name != "remove_folder" && name != "reindex_folders") return false;
  std::optional<std::string> path;
  if (name != "reindex_folders") {
    auto read = CommandArgs(name, call.args).required_string("path");
    if (!read) {
      call.resolver.reject(read.error());
      return true;
    }
    path = std::move(*read);
  }
  auto started = call.app.spawn([app = call.app, resolver = call.resolver, name, path] {
    if (name == "add_folder" && !is_existing_folder(*path)) {
      return resolver.reject("Folder not found: " + *path);
    }
    if (name != "reindex_folders") {
      auto state = app.try_state<AppState>();
      if (!state) return resolver.reject(state_not_managed(name));
      auto changed =
          name == "add_folder" ? add_to_folders(*state, *path) : remove_from_folders(*state, *path);
      if (!changed) return resolver.reject(changed.error());
    }
    index_and_answer(app, resolver);
  });
  // A task the runtime refuses answers as the runtime reports a cancelled task.
  if (!started) call.resolver.reject(started.error());
  return true;
}

}  // namespace folioscan
