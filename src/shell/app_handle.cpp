/*
 * An application handle whose copies share one Runtime. That runtime holds a registry of values
 * keyed by type, event listeners, a webview sink, exit hooks, task ids and a pool for blocking
 * work. Events are checked at once but delivered later on the GLib default main context: first to
 * the sink, then to the listeners for that name. shutdown runs the exit hooks, clears the sink,
 * shuts the pool down and then drains the main context, so events posted during shutdown are
 * delivered to listeners only.
 */
#include "src/shell/app_handle.h"

#include <cxxabi.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "engine/common/texts.h"
#include "src/shell/data_dir.h"

namespace folioscan::shell {

namespace detail {

// One Runtime per create(); copies of a handle, and callbacks queued by emit, share it through a
// shared pointer.
struct Runtime {
  explicit Runtime(std::string id) : identifier(std::move(id)), pool("folioscan-pool") {}

  const std::string identifier;
  mutable std::mutex states_mu;
  // At most one value per C++ type; lookups go by the type_index of the requested type.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex listeners_mu;
  // A multimap, so one event name can have several handlers; std::less<> allows lookups without
  // building a key.
  std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> listeners;
  std::mutex sink_mu;
  AppHandle::EventSink webview_sink;

  std::mutex exit_mu;
  std::vector<std::function<void()>> exit_hooks;

  // Starts at 1, so the first task id handed out is 1.
  std::atomic<uint64_t> task_ids{1};
  BlockingPool pool;
};

}  // namespace detail

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

std::string join_failure_text(uint64_t task_id, const char* panic_message) {
  // For example, id 3 with no message gives "task 3 panicked".
  if (panic_message == nullptr) return "task " + std::to_string(task_id) + " panicked";
  return "task " + std::to_string(task_id) + " panicked with message " +
         vantrel::debug_quote(panic_message);
}

std::string cancelled_task_text(uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

tl::expected<void, std::string> check_event_name(std::string_view name) {
  // An empty name fails; otherwise a single disallowed character fails the whole name, so
  // "index:done" passes and "a b" does not.
  bool ok = !name.empty();
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '/' || c == ':' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) {
    return tl::unexpected(std::string(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return {};
}

AppHandle AppHandle::create(std::string identifier) {
  return AppHandle(std::make_shared<detail::Runtime>(std::move(identifier)));
}

const std::string& AppHandle::identifier() const { return rt_->identifier; }

tl::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return resolve_app_data_dir(rt_->identifier);
}

bool AppHandle::manage_erased(const std::type_info& type, std::shared_ptr<void> value) const {
  std::lock_guard lock(rt_->states_mu);
  // emplace never replaces: a second value for the same type is dropped and false is returned, so
  // the first value registered stays.
  return rt_->states.emplace(std::type_index(type), std::move(value)).second;
}

std::shared_ptr<void> AppHandle::find_erased(const std::type_info& type) const {
  std::lock_guard lock(rt_->states_mu);
  auto it = rt_->states.find(std::type_index(type));
  return it == rt_->states.end() ? nullptr : it->second;
}

namespace {

gboolean run_boxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // One-shot: the source is removed after a single call, and delete_boxed then frees the stored
  // function.
  return G_SOURCE_REMOVE;
}

void delete_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void AppHandle::run_on_main(std::function<void()> fn) const { run_on_main_loop(std::move(fn)); }

void run_on_main_loop(std::function<void()> fn) {
  // An idle source rather than g_main_context_invoke: the latter would run at once on the main
  // thread, re-entering the caller (e.g. answering the page from inside a script message).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The function is heap-owned by the source and freed through the destroy notify, whether or not
  // the source ever ran.
  g_source_set_callback(source, run_boxed, new std::function<void()>(std::move(fn)), delete_boxed);
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference after attach, so dropping ours does not cancel the call.
  g_source_unref(source);
}

tl::expected<void, std::string> AppHandle::emit(std::string_view event,
                                                std::string payload_json) const {
  // A bad name fails at once, on the caller's thread; delivery happens later.
  if (auto checked = check_event_name(event); !checked) return checked;
  // The lambda holds its own reference to the runtime, so delivery still works after the emitting
  // handle is gone.
  run_on_main([rt = rt_, name = std::string(event), payload = std::move(payload_json)] {
    AppHandle::EventSink sink;
    {
      std::lock_guard lock(rt->sink_mu);
      // The sink is copied under the lock and called outside it, so the sink may call
      // set_webview_sink without deadlocking.
      sink = rt->webview_sink;
    }
    if (sink) sink(name, payload);
    std::vector<std::function<void(const std::string&)>> handlers;
    {
      std::lock_guard lock(rt->listeners_mu);
      auto [from, to] = rt->listeners.equal_range(name);
      // The handlers are copied out first, so a handler can call listen while delivery is in
      // progress; a handler added this way does not receive the current event.
      for (auto it = from; it != to; ++it) handlers.push_back(it->second);
    }
    for (auto& handler : handlers) handler(payload);
  });
  return {};
}

void AppHandle::listen(std::string event,
                       std::function<void(const std::string& payload)> handler) const {
  std::lock_guard lock(rt_->listeners_mu);
  rt_->listeners.emplace(std::move(event), std::move(handler));
}

void AppHandle::set_webview_sink(EventSink sink) const {
  std::lock_guard lock(rt_->sink_mu);
  rt_->webview_sink = std::move(sink);
}

void AppHandle::report_failure_of(uint64_t id, const std::function<void()>& fn) {
  try {
    // Exceptions are caught and printed, never rethrown, so a failing task cannot reach the pool's
    // thread.
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[folioscan] %s\n", join_failure_text(id, e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "[folioscan] %s\n", join_failure_text(id, nullptr).c_str());
  }
}

tl::expected<void, std::string> AppHandle::spawn(std::function<void()> body) const {
  const uint64_t id = next_task_id();
  // The id is used up even if the pool refuses the job; a refusal returns the "was cancelled" text
  // for that id.
  bool queued = rt_->pool.submit([body = std::move(body), id] { report_failure_of(id, body); });
  if (!queued) return tl::unexpected(cancelled_task_text(id));
  return {};
}

bool AppHandle::submit_blocking(std::function<void()> job) const {
  return rt_->pool.submit(std::move(job));
}

// fetch_add returns the value before the increment, so ids come out as 1, 2, 3 and so on.
uint64_t AppHandle::next_task_id() const { return rt_->task_ids.fetch_add(1); }

void AppHandle::on_exit(std::function<void()> hook) const {
  std::lock_guard lock(rt_->exit_mu);
  rt_->exit_hooks.push_back(std::move(hook));
}

void AppHandle::shutdown() const {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(rt_->exit_mu);
    // Hooks are swapped out and run without the lock, so a hook can call on_exit without
    // deadlocking; a hook added that way is not run during this shutdown.
    hooks.swap(rt_->exit_hooks);
  }
  for (auto& hook : hooks) hook();
  // Cleared before the drain below, so events still queued reach the listeners but not the
  // webview.
  set_webview_sink(nullptr);
  // The pool is shut down before the drain, so callbacks its jobs posted to the main context are
  // already queued when the loop runs them.
  rt_->pool.shutdown();
  // Answers and events posted by the last jobs: run them so nothing stays queued.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace folioscan::shell
