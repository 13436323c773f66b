// The entry point: puts /dev/null on any standard descriptor the launcher left closed, configures
// the shell (invoke key, plugins, set-up hook, dispatcher), builds the configuration on a thread
// with an 8 MiB stack, then runs the window's event loop.
#include <cstdio>
#include <cstdlib>

#include "src/app.h"
#include "src/extract/standard_descriptors.h"

int main() {
  // Before anything opens a file: a launcher may have closed standard error, and whatever the
  // process opened first (the data folder's lock file, say) would collect every diagnostic.
  folioscan::open_missing_standard_descriptors();
  return folioscan::run();
}
