// One process per data folder. The first process holds an exclusive advisory lock on
// "folioscan.lock" in the data folder for its whole life; a second process that finds it taken
// stops before it touches the index or the registry. This holds with or without a desktop
// session bus (whose single-instance check only covers processes on the same bus).
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace folioscan {

inline constexpr const char* kInstanceLockFileName = "folioscan.lock";

class InstanceLock {
 public:
  // Opens (creating, mode 0600) the lock file in `data_dir` and takes the lock without waiting.
  // The error text says that another process holds it, or why the file could not be locked.
  static tl::expected<InstanceLock, std::string> acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // The descriptor holding the lock (close-on-exec, so no child inherits it).
  int fd() const { return fd_; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace folioscan
