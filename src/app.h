// Start-up of the application: the shell's configuration and the one entry point `run`.
#pragma once

#include <functional>
#include <string>

#include "src/shell/shell.h"

namespace folioscan {

// The fixed configuration: product, version, identifier, the one 900 x 720 window and the page.
shell::ShellConfig app_config();

// Builds the shell builder with the plugins, the set-up hook and the dispatcher installed.
tl::expected<shell::ShellBuilder, std::string> make_shell_builder();

// Why start-up stopped before the window ran: the message for standard error and the exit status.
struct StartFailure {
  std::string message;
  int status = 1;
};

// Builds the configuration with `make` on its own thread with an 8 MiB stack and joins it. A
// failure inside `make` (it throws) ends in status 101, as a failed generated configuration does.
tl::expected<shell::ShellConfig, StartFailure> build_config_on_thread(
    const std::function<shell::ShellConfig()>& make);

// Caps the allocator's per-thread pools at two. Every search runs on a thread of its own, and the
// memory each freed stays in that thread's pool: with one pool per thread the process grew by
// tens of MiB over a few hundred searches. Called first by `run`.
void limit_malloc_arenas();

// Runs the application until its window closes; the process's exit status.
int run();

}  // namespace folioscan
