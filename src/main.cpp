// The entry point: configures the shell (invoke key, plugins, set-up hook, dispatcher), builds
// the configuration on a thread with an 8 MiB stack, then runs the window's event loop.
#include <cstdio>
#include <cstdlib>

#include "src/app.h"

int main() { return folioscan::run(); }
