// Broken invariants of the engine (a bug, never bad input) stop the current thread's work by
// throwing `Panic` with a fixed text. Threads catch it at their top and report it; locks held
// while it unwinds become poisoned (see sync.h).
#pragma once

#include <stdexcept>
#include <string>

namespace vantrel {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] void panic(std::string text);

}  // namespace vantrel

// Asserts an invariant; the text is the exact message of the resulting panic.
#define VANTREL_ASSERT(cond, text)       \
  do {                                   \
    if (!(cond)) ::vantrel::panic(text); \
  } while (0)
