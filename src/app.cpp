/*
 * Starts the application. A builder gets the shell's plugins, set-up hook and command dispatcher,
 * the fixed configuration is built on a separate thread with an 8 MiB stack, and the shell runs
 * with it. Each start-up failure prints one line to standard error and becomes the exit status.
 */
#include "src/app.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "src/commands.h"
#include "src/page_assets.h"
#include "src/setup.h"

namespace folioscan {

shell::ShellConfig app_config() {
  shell::ShellConfig config;
  config.product_name = "folioscan";
  config.version = "0.1.0";
  config.identifier = "com.folioscan.app";
  config.description = "Offline document search for lawyers";
  config.window = shell::WindowConfig{"main", "folioscan", "index.html", 900.0, 720.0};
  auto assets = page_assets();
  config.assets.assign(assets.begin(), assets.end());
  return config;
}

tl::expected<shell::ShellBuilder, std::string> make_shell_builder() {
  auto builder = shell::ShellBuilder::create();
  // A failed create is returned as it is, carrying its error text.
  if (!builder) return builder;
  builder->add_dialog_plugin().add_opener_plugin();
  builder->setup([](const shell::AppHandle& app) {
    // Running work hears of the shutdown as a cancellation and ends.
    app.on_exit([app] {
      // try_state is null when set-up never registered the state, and then exit bumps nothing.
      if (auto state = app.try_state<AppState>()) {
        // This is the same bump of both generation counters that cancel_work makes.
        state->index_generation->fetch_add(1);
        state->search_generation->fetch_add(1);
      }
    });
    return setup_app(app);
  });
  builder->invoke_handler(&dispatch_command);
  return builder;
}

namespace {

struct ConfigJob {
  const std::function<shell::ShellConfig()>* make = nullptr;
  std::optional<shell::ShellConfig> config;
  std::string error;
};

}  // namespace

tl::expected<shell::ShellConfig, StartFailure> build_config_on_thread(
    const std::function<shell::ShellConfig()>& make) {
  ConfigJob job;
  job.make = &make;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  // The job lives on this function's stack. pthread_join below waits for the thread before job is
  // read or leaves scope, so the pointer the thread gets stays valid.
  int made = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        auto* job = static_cast<ConfigJob*>(data);
        try {
          // Exceptions are caught inside the thread and turned into a text that the caller reads
          // after the join.
          job->config = (*job->make)();
        } catch (const std::exception& e) {
          job->error = e.what();
        } catch (...) {
          job->error = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    // pthread functions return the error number instead of setting errno, so strerror takes the
    // returned value.
    return tl::unexpected(StartFailure{"folioscan: failed to spawn a thread with an 8 MiB stack: " +
                                           std::string(std::strerror(made)),
                                       1});
  }
  if (int joined = pthread_join(thread, nullptr); joined != 0) {
    return tl::unexpected(StartFailure{
        "folioscan: failed to join the configuration thread: " + std::string(std::strerror(joined)),
        1});
  }
  // An empty config means make threw. Its message follows the fixed prefix and the status is 101.
  if (!job.config) {
    return tl::unexpected(StartFailure{
        "folioscan: the generated configuration failed during its creation: " + job.error, 101});
  }
  return std::move(*job.config);
}

void limit_malloc_arenas() { ::mallopt(M_ARENA_MAX, 2); }

int run() {
  // The file-creation mask is left as the user set it: the data folder's files and folders are
  // private by their own modes, and what the user creates through the program (a folder made in
  // the chooser, a document a started viewer saves) follows the user's mask.
  limit_malloc_arenas();
  auto builder = make_shell_builder();
  if (!builder) {
    std::fprintf(stderr, "folioscan: could not create the invoke key: %s\n",
                 builder.error().c_str());
    return 1;
  }

  // The builder is made before the configuration, so a builder failure exits with status 1 before
  // any thread starts.
  auto config = build_config_on_thread(&app_config);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message.c_str());
    return config.error().status;
  }

  // The shell's own exit status becomes the process's status.
  auto status = builder->run(std::move(*config));
  if (!status) {
    std::fprintf(stderr, "error while running folioscan application: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}

}  // namespace folioscan
