// The real program as a launcher that closes standard error starts it (`folioscan 2>&-`), under a
// private Xvfb with a fresh data folder. Without descriptor 2, whatever the process opened first
// would take that number (here an event descriptor of the main loop; in the crash suite's child,
// which opens no window, the data folder's lock file) and every diagnostic of the process and of
// its reading program would be written into it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "src/instance_lock.h"
#include "src/test_temp_folder.h"
#include "tests/window/window_driver.h"

extern char** environ;

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where each of the process's descriptors leads, by number; empty once the process is gone.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> held;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    held[std::stoi(entry.path().filename().native())] = fs::read_symlink(entry.path(), error);
  }
  return held;
}

// Once set-up holds the lock (the start is past its first opens by then), descriptor 2 is
// /dev/null, and the lock file has not been written.
TEST(Launcher, StartedWithStandardErrorClosedTheProgramWritesItNowhere) {
  auto xvfb = testing::start_xvfb();
  ASSERT_TRUE(xvfb) << xvfb.error();
  TestTempFolder temp;
  const fs::path root = fs::canonical(temp.path());
  testing::isolate_environment(root, xvfb->display());
  const fs::path lock = root / "data" / "com.folioscan.app" / kInstanceLockFileName;

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclose(&actions, 2);
  std::string program = FOLIOSCAN_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << program << ": " << std::strerror(spawned);

  // The limit guards against a hang only: starting the window on a loaded machine is slow.
  std::map<int, std::string> held;
  bool locked = false;
  int status = 0;
  pid_t ended = 0;
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (!locked && ended == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = descriptors_of(pid);
    for (const auto& [fd, target] : held) locked = locked || target == lock.native();
    ended = ::waitpid(pid, &status, WNOHANG);
  }
  if (ended == 0) {
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ASSERT_TRUE(locked) << (ended != 0 ? "the program ended with status " + std::to_string(status)
                                     : std::string("the program never took its lock"));
  EXPECT_EQ(held[2], "/dev/null") << "descriptor 2 of the program";
  EXPECT_EQ(fs::file_size(lock), 0u) << "something wrote into the lock file";
}

}  // namespace
}  // namespace folioscan
