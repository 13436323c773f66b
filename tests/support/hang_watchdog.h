// A guard against a test that never ends (a deadlock): tests assert behaviour, never speed, so
// the only wall-clock limit is this one, minutes long. Left armed past its limit, it prints the
// test's name and every thread's stack (through gdb, where gdb is installed and may attach), then
// aborts the program, so the run fails with the name of the hung test instead of waiting for the
// test runner's limit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace folioscan::testing {

class HangWatchdog {
 public:
  explicit HangWatchdog(std::chrono::seconds limit = std::chrono::minutes(5))
      : name_(current_test_name()), thread_([this, limit] { watch(limit); }) {}
  ~HangWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

 private:
  static std::string current_test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? "a test" : std::string(info->test_suite_name()) + "." + info->name();
  }

  void watch(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "\n%s hangs: still running after %lld s; the stacks of its threads:\n",
                 name_.c_str(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    const std::string gdb = "gdb -nx -batch -p " + std::to_string(::getpid()) +
                            " -ex 'thread apply all bt' 1>&2 2>/dev/null";
    if (std::system("command -v gdb >/dev/null 2>&1") != 0 || std::system(gdb.c_str()) != 0) {
      std::fprintf(stderr, "(no stacks: gdb is not installed or could not attach)\n");
    }
    std::abort();
  }

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace folioscan::testing
