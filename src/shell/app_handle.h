// The application handle: what the set-up hook, the invoke handler and background work reach the
// shell through. It carries the state registry (one shared value per type), event emission to the
// page and to shell-side listeners, the blocking pool and the main loop. Cheap to copy; copies
// may move to any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/panic.h"
#include "src/shell/blocking_pool.h"

namespace folioscan::shell {

// Human-readable name of a type for the registry's messages.
std::string type_display_name(const std::type_info& type);

// The texts of a background job that failed instead of returning.
std::string join_failure_text(uint64_t task_id, const char* panic_message);
std::string cancelled_task_text(uint64_t task_id);

// Checks an event name: letters, digits, '-', '/', ':' and '_' only; the error text otherwise.
tl::expected<void, std::string> check_event_name(std::string_view name);

namespace detail {
struct Runtime;
}

// Runs `fn` on the main loop (the default GLib main context). Callable from any thread; needs no
// application handle, so what the registry owns can use it without holding one (a handle held
// by a registered value would keep the runtime alive for ever).
void run_on_main_loop(std::function<void()> fn);

class AppHandle {
 public:
  using EventSink = std::function<void(const std::string& event, const std::string& payload)>;

  // A fresh runtime for the application `identifier` (names the per-user data folder).
  static AppHandle create(std::string identifier);

  const std::string& identifier() const;

  // The per-user data folder of the identifier.
  tl::expected<std::filesystem::path, std::string> app_data_dir() const;

  // State registry. `manage` keeps the first value registered for a type: false (and the new
  // value released) when one is there already.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(typeid(T)));
  }
  // Looking up a type never registered is a broken invariant.
  template <class T>
  std::shared_ptr<T> state() const {
    auto found = try_state<T>();
    if (!found)
      vantrel::panic("state() called before manage() for " + type_display_name(typeid(T)));
    return found;
  }

  // Emits an event with a JSON payload to every web view and shell-side listener. Callable from
  // any thread; delivery happens on the main loop. Fails only on a bad event name.
  tl::expected<void, std::string> emit(std::string_view event, std::string payload_json) const;
  // A shell-side listener, called on the main loop with the payload.
  void listen(std::string event, std::function<void(const std::string& payload)> handler) const;
  // Where the window delivers events to its page (set by the window, cleared when it goes).
  void set_webview_sink(EventSink sink) const;

  // Runs `fn` on the main loop (the default GLib main context). Callable from any thread.
  void run_on_main(std::function<void()> fn) const;

  // Starts an asynchronous task body on the pool without waiting. A throwing body is reported on
  // standard error; the body answers its caller itself. When the runtime is shutting down the
  // task never runs: the error is its cancellation text, as a join would report it.
  tl::expected<void, std::string> spawn(std::function<void()> body) const;

  // Runs `job` on the blocking pool and hands its outcome to `then`, on the same pool thread
  // right after the job; the caller never waits. A command body continues this way instead of
  // blocking a pool thread on a job queued behind it: with every thread so blocked, no job could
  // start. A job that throws becomes the join failure text; a job the pool refuses (shutdown)
  // the cancellation text, handed to `then` at once on the caller's thread.
  template <class R>
  void run_blocking_then(std::function<R()> job,
                         std::function<void(tl::expected<R, std::string>)> then) const {
    const uint64_t id = next_task_id();
    auto shared_then =
        std::make_shared<std::function<void(tl::expected<R, std::string>)>>(std::move(then));
    bool queued = submit_blocking([job = std::move(job), shared_then, id]() mutable {
      tl::expected<R, std::string> outcome = tl::unexpected(std::string());
      try {
        outcome = job();
      } catch (const std::exception& e) {
        outcome = tl::unexpected(join_failure_text(id, e.what()));
      } catch (...) {
        outcome = tl::unexpected(join_failure_text(id, nullptr));
      }
      job = nullptr;  // what the job holds goes before the continuation answers
      report_failure_of(id, [&] { (*shared_then)(std::move(outcome)); });
    });
    if (!queued) (*shared_then)(tl::unexpected(cancelled_task_text(id)));
  }

  // Work to do on the main thread when the event loop has ended, before the pool is drained
  // (e.g. to cancel running work and close open dialogs).
  void on_exit(std::function<void()> hook) const;
  // Ends the runtime: runs the exit hooks, joins the pool, then runs what is left queued on the
  // main context. Called once by the shell (and by tests) on the main thread.
  void shutdown() const;

 private:
  explicit AppHandle(std::shared_ptr<detail::Runtime> rt) : rt_(std::move(rt)) {}
  bool manage_erased(const std::type_info& type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_erased(const std::type_info& type) const;
  bool submit_blocking(std::function<void()> job) const;
  // Runs `fn`; a throw is reported on standard error as the failure of task `id`.
  static void report_failure_of(uint64_t id, const std::function<void()>& fn);
  uint64_t next_task_id() const;

  std::shared_ptr<detail::Runtime> rt_;
};

}  // namespace folioscan::shell
