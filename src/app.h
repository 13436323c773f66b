// Start-up of the application: the shell's configuration and the one entry point `run`.
#pragma once

#include "src/shell/shell.h"

namespace folioscan {

// The fixed configuration: product, version, identifier, the one 900 x 720 window and the page.
shell::ShellConfig app_config();

// Builds the shell builder with the plugins, the set-up hook and the dispatcher installed.
tl::expected<shell::ShellBuilder, std::string> make_shell_builder();

// Runs the application until its window closes; the process's exit status.
int run();

}  // namespace folioscan
