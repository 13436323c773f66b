// A private X server for the window tests: started with -displayfd so that it picks a free
// display number, and stopped (by its process id) when the owner goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <tl/expected.hpp>

namespace folioscan::testing {

class Xvfb {
 public:
  // Starts the server (program path, e.g. "/usr/bin/Xvfb"); the display text is ":N".
  static tl::expected<Xvfb, std::string> start(const std::string& program);
  Xvfb(Xvfb&& other) noexcept;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  Xvfb& operator=(Xvfb&&) = delete;
  ~Xvfb();

  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace folioscan::testing
