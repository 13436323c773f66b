// Test helpers that run the default GLib main context, where the shell delivers answers and
// events, until the test has what it waits for.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace folioscan::shell::testing {

// Iterates the main context until `done` holds; false on time-out. The limit only stops a wait
// that would never end: a loaded machine may take many seconds.
template <class Pred>
bool pump_until(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs everything already pending.
inline void pump() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace folioscan::shell::testing
