/*
 * Answers the page's commands: dispatch_command handles four by name and hands any other to the
 * folder dispatcher, then the search dispatcher. Each result is either JSON text resolved to the
 * page or an error text rejected. open_file logs each step to standard error and as an
 * "open-file-log" event, quoting paths so that invalid bytes and invisible characters show.
 */
#include "src/commands.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "engine/common/json.h"
#include "engine/common/texts.h"
#include "engine/common/utf8.h"
#include "src/command_args.h"
#include "src/folder_commands.h"
#include "src/json_fields.h"
#include "src/search_command.h"
#include "src/shell/folder_dialog.h"
#include "src/shell/opener.h"

namespace folioscan {

// The error text a command returns when the application state was never registered.
std::string state_not_managed(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

void answer(const shell::Resolver& resolver, tl::expected<std::string, std::string> result) {
  if (result) {
    // An Ok value must already be JSON text, such as "null" or a quoted string.
    resolver.resolve_json(std::move(*result));
  } else {
    resolver.reject(std::move(result.error()));
  }
}

namespace {

// Characters a reader cannot see: controls, format characters, unassigned and private-use code
// points, and separators other than the plain space.
bool is_unprintable(char32_t cp) {
  switch (g_unichar_type(cp)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    // Space separators other than U+0020, such as the no-break space U+00A0, count as unprintable.
    case G_UNICODE_SPACE_SEPARATOR:
      return cp != U' ';
    default:
      return false;
  }
}

// The file-system facts of a path. A path holding a NUL names no file: the system calls would
// see only the part before it, which may be another file.
struct PathFacts {
  bool exists = false;
  bool is_file = false;
  std::optional<std::string> canonical;
};

PathFacts path_facts(const std::string& path) {
  PathFacts facts;
  // With a NUL, the facts stay false and canonical stays empty, and no system call is made.
  if (path.find('\0') != std::string::npos) return facts;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as a file.
  facts.exists = ::stat(path.c_str(), &st) == 0;
  facts.is_file = facts.exists && S_ISREG(st.st_mode);
  // Given a null buffer, realpath allocates the result, which is copied and then freed.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    facts.canonical = resolved;
    std::free(resolved);
  }
  return facts;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

std::string quote_path_for_log(std::string_view path) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size();) {
    const vantrel::utf8::Decoded d = vantrel::utf8::decode(path, i);
    if (!d.valid) {
      // A byte that does not start valid UTF-8 is written as \x with two uppercase hex digits,
      // then stepped over by the decoder's length.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(path[i]));
    } else if (d.code_point == U'"' || d.code_point == U'\\') {
      out += '\\';
      out += path[i];
    } else if (d.code_point == U'\t') {
      out += "\\t";
    } else if (d.code_point == U'\r') {
      out += "\\r";
    } else if (d.code_point == U'\n') {
      out += "\\n";
    } else if (is_unprintable(d.code_point)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(d.code_point));
    } else {
      // Other characters are copied as their original bytes.
      out.append(path.substr(i, d.len));
    }
    i += d.len;
  }
  out += '"';
  return out;
}

std::string folder_listing_json(const std::vector<std::string>& folders, bool needs_reindex) {
  std::string out;
  vantrel::JsonWriter writer(out);
  writer.begin_object();
  write_folders_field(writer, folders);
  write_bool_field(writer, "needs_reindex", needs_reindex);
  end_json_object(writer);
  return out;
}

tl::expected<std::string, std::string> list_folders(const shell::AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) return tl::unexpected(state_not_managed("list_folders"));
  auto folders = clone_registered_folders(*state);
  if (!folders) return tl::unexpected(folders.error());
  bool needs_reindex = false;
  {
    auto flag = state->needs_reindex.lock();
    if (!flag) return tl::unexpected(flag.error().display());
    needs_reindex = **flag;
  }
  return folder_listing_json(*folders, needs_reindex);
}

tl::expected<std::string, std::string> cancel_work(const shell::AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) return tl::unexpected(state_not_managed("cancel_work"));
  // Both counters only grow; the answer is JSON null.
  state->index_generation->fetch_add(1);
  state->search_generation->fetch_add(1);
  return std::string("null");
}

void emit_open_file_log(const shell::AppHandle& app, const std::string& line) {
  // Written as bytes: a line may hold a NUL of the page's path.
  std::string text = "[folioscan:open] " + line + "\n";
  // fwrite takes the length, so any bytes after a NUL are written too.
  std::fwrite(text.data(), 1, text.size(), stderr);
  (void)app.emit("open-file-log", vantrel::json_quote(line));  // delivery failures are ignored
}

tl::expected<std::string, std::string> open_file(const shell::AppHandle& app,
                                                 const std::string& path) {
  emit_open_file_log(app, "invoke received path=" + quote_path_for_log(path));
  const PathFacts facts = path_facts(path);
  // Rendered in the log line as Some("...") or None.
  const std::string canonical =
      facts.canonical ? "Some(" + quote_path_for_log(*facts.canonical) + ")" : "None";
  emit_open_file_log(app, std::string("exists=") + (facts.exists ? "true" : "false") + " is_file=" +
                              (facts.is_file ? "true" : "false") + " canonical=" + canonical);
  // The decision stats the path afresh instead of using the logged facts; a path with a NUL counts
  // as no file.
  if (is_regular_file(path)) {
    // The path goes to the opener as received: a symbolic link stays a link.
    auto opened = app.state<shell::Opener>()->open_path(path);
    if (!opened) {
      emit_open_file_log(app, "opener error: " + opened.error());
      return tl::unexpected(opened.error());
    }
    std::string text = "opener returned Ok for " + path;
    emit_open_file_log(app, text);
    // Success answers with a JSON string naming the path as received.
    return vantrel::json_quote(text);
  }
  std::string text = "File not found: " + path;
  emit_open_file_log(app, "error: " + text);
  // The not-found text is rejected as plain text, not JSON.
  return tl::unexpected(text);
}

std::optional<std::string> pick_folder_job(const shell::AppHandle& app) {
  return app.state<shell::FolderDialog>()->pick_folder();
}

bool dispatch_command(shell::InvokeCall& call) {
  const std::string& name = call.command;
  if (name == "list_folders") {
    answer(call.resolver, list_folders(call.app));
    return true;
  }
  if (name == "cancel_work") {
    answer(call.resolver, cancel_work(call.app));
    return true;
  }
  if (name == "open_file") {
    auto path = CommandArgs(name, call.args).required_string("path");
    answer(call.resolver,
           path ? open_file(call.app, *path)
                : tl::expected<std::string, std::string>(tl::unexpected(path.error())));
    return true;
  }
  if (name == "select_folder_dialog") {
    // The dialog runs through run_blocking_then. Its continuation resolves with the quoted folder,
    // or null when none was chosen, or rejects with the job's error.
    auto started = call.app.spawn([app = call.app, resolver = call.resolver] {
      app.run_blocking_then<std::optional<std::string>>(
          [app] { return pick_folder_job(app); },
          [resolver](tl::expected<std::optional<std::string>, std::string> chosen) {
            if (!chosen) {
              resolver.reject(chosen.error());
            } else {
              resolver.resolve_json(*chosen ? vantrel::json_quote(**chosen) : "null");
            }
          });
    });
    // A task the runtime refuses answers as the runtime reports a cancelled task.
    if (!started) call.resolver.reject(started.error());
    return true;
  }
  // Returns false only when neither dispatcher knows the command.
  return dispatch_folder_command(call) || dispatch_search_command(call);
}

}  // namespace folioscan
