#include "src/search_command.h"

#include <string>
#include <utility>

#include "src/app_state.h"
#include "src/command_args.h"
#include "src/commands.h"
#include "src/search/engine/search_job.h"

namespace folioscan {

namespace {

using SearchAnswer = tl::expected<std::vector<SearchHit>, std::string>;

// The request of a call whose four arguments all read; the first failing one is the error.
tl::expected<SearchRequest, std::string> read_search_request(const shell::InvokeCall& call) {
  const CommandArgs args(call.command, call.args);
  auto query = args.required_string("query");
  if (!query) return tl::unexpected(std::move(query.error()));
  auto folders = args.required_string_list("folders");
  if (!folders) return tl::unexpected(std::move(folders.error()));
  auto limit = args.optional_count("limit");
  if (!limit) return tl::unexpected(std::move(limit.error()));
  auto exact = args.optional_flag("exact");
  if (!exact) return tl::unexpected(std::move(exact.error()));
  SearchRequest request{std::move(*query), std::move(*folders), *limit, *exact, nullptr, 0,
                        call.app};
  return request;
}

}  // namespace

bool dispatch_search_command(shell::InvokeCall& call) {
  const std::string& name = call.command;
  if (name != "search_documents") return false;
  auto request = read_search_request(call);
  if (!request) {
    call.resolver.reject(std::move(request.error()));
    return true;
  }
  auto state = call.app.try_state<AppState>();
  if (!state) {
    call.resolver.reject(state_not_managed(name));
    return true;
  }
  // Every search started before this one is stale from here on, also when this one fails.
  request->search_generation = state->search_generation;
  request->generation = state->search_generation->fetch_add(1) + 1;

  auto started = call.app.spawn(
      [app = call.app, resolver = call.resolver, request = std::move(*request)]() mutable {
        app.run_blocking_then<SearchAnswer>(
            [request = std::move(request)]() mutable { return search_job(std::move(request)); },
            [resolver](tl::expected<SearchAnswer, std::string> joined) {
              if (!joined) {
                resolver.reject(std::move(joined.error()));
              } else if (!*joined) {
                resolver.reject(std::move(joined->error()));
              } else {
                resolver.resolve_json(search_hits_json(**joined));
              }
            });
      });
  // A task the runtime refuses answers as the runtime reports a cancelled task.
  if (!started) call.resolver.reject(started.error());
  return true;
}

}  // namespace folioscan
