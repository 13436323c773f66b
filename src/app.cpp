#include "src/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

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
  if (!builder) return builder;
  builder->add_dialog_plugin().add_opener_plugin();
  builder->setup([](const shell::AppHandle& app) {
    // Running work hears of the shutdown as a cancellation and ends.
    app.on_exit([app] {
      if (auto state = app.try_state<AppState>()) {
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
  shell::ShellConfig config;
};

}  // namespace

int run() {
  auto builder = make_shell_builder();
  if (!builder) {
    std::fprintf(stderr, "folioscan: could not create the invoke key: %s\n",
                 builder.error().c_str());
    return 1;
  }

  // The configuration is built on its own thread with an 8 MiB stack and joined before going on.
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int made = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        static_cast<ConfigJob*>(data)->config = app_config();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    std::fprintf(stderr, "folioscan: failed to spawn a thread with an 8 MiB stack: %s\n",
                 std::strerror(made));
    return 1;
  }
  if (int joined = pthread_join(thread, nullptr); joined != 0) {
    std::fprintf(stderr, "folioscan: failed to join the configuration thread: %s\n",
                 std::strerror(joined));
    return 1;
  }

  auto status = builder->run(std::move(job.config));
  if (!status) {
    std::fprintf(stderr, "error while running folioscan application: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}

}  // namespace folioscan
