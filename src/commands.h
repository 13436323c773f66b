// The command dispatcher: the one invoke handler of the shell. Three commands run at once on the
// main loop (list_folders, cancel_work, open_file); the others leave it at once as tasks on the
// blocking pool and answer when they finish.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "src/app_state.h"
#include "src/shell/invoke.h"

namespace folioscan {

// Handles every call of the page; false for a name it does not know.
bool dispatch_command(shell::InvokeCall& call);

// Resolves a call with a JSON answer or rejects it with the error text.
void answer(const shell::Resolver& resolver, tl::expected<std::string, std::string> result);

// The error of a command run before set-up registered the application state.
std::string state_not_managed(std::string_view command);

// The answers of the immediate commands as JSON text, or the error text.
tl::expected<std::string, std::string> list_folders(const shell::AppHandle& app);
tl::expected<std::string, std::string> cancel_work(const shell::AppHandle& app);
tl::expected<std::string, std::string> open_file(const shell::AppHandle& app,
                                                 const std::string& path);

// Writes a diagnostic line of open_file to standard error and emits it as "open-file-log".
void emit_open_file_log(const shell::AppHandle& app, const std::string& line);

// Shows the native folder chooser from a blocking-pool thread: the chosen folder, or none.
std::optional<std::string> pick_folder_job(const shell::AppHandle& app);

// The listing answered by list_folders: {"folders":[...],"needs_reindex":false}.
std::string folder_listing_json(const std::vector<std::string>& folders, bool needs_reindex);

// The quoted form of a path in open_file's lines: quote and backslash escaped, \t \r \n, other
// controls and unprintable characters as \u{hex}, each byte that is not valid UTF-8 as \xHH.
std::string quote_path_for_log(std::string_view path);

}  // namespace folioscan
